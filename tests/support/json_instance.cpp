/*
 * Emits the one compiled copy that the header's extern declaration relies on.
 */
#include "tests/support/json_instance.hpp"

template class nlohmann::basic_json<>;
