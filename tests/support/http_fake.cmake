# The loopback HTTP fake's compiled part (prime_http_library), without
# GoogleTest: the test support library and the benchmarks that run a fake
# both link it. Included from tests/support and bench; the first defines it.
if(NOT TARGET wendro_http_fake)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_package(Threads REQUIRED)
  add_library(wendro_http_fake STATIC ${CMAKE_SOURCE_DIR}/tests/support/http_fake.cpp)
  target_include_directories(wendro_http_fake PUBLIC ${CMAKE_SOURCE_DIR})
  # cpp-httplib is Debian's compiled build: its flags must match the library.
  target_link_libraries(wendro_http_fake PUBLIC PkgConfig::HTTPLIB Threads::Threads)
endif()
