find_package(CURL REQUIRED)
target_link_libraries(${t} PUBLIC CURL::libcurl)
