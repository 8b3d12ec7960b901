# Relay URLs are parsed and normalised with Boost.URL.
find_package(boost_url 1.81 REQUIRED CONFIG)
target_link_libraries(${t} PUBLIC Boost::url)
