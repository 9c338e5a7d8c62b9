#include <cstdio>

int main() {
    std::fputs("usage: engine <command> [options]\n", stderr);
    return 64;
}
