#pragma once
#include "rt/asio.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
