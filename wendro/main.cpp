// Placeholder entry until the command line lands.
#include <cstdio>

int main() {
  std::fputs("wendro 0.11.0\n", stdout);
  return 0;
}
