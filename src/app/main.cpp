#include <cstdio>

int main() {
  std::puts("quorvel 0.1.10");
  std::puts("This build holds the shared records and the logger.");
  return 0;
}
