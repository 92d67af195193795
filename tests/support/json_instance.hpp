// The JSON value type's members are compiled once, in json_instance.cpp,
// rather than again in every test object that uses them (each test folder's
// batch would otherwise emit a few thousand of them at -O0).
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
