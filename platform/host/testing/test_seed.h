// The seed of a randomised test: the number the environment variable gives,
// else a random one. It is printed, so that a failed run can be repeated.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>

namespace meter::host {

inline unsigned testSeed(const char *variable) {
    const char *given = std::getenv(variable);
    const unsigned seed =
        given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("%s=%u\n", variable, seed);
    std::fflush(stdout);
    return seed;
}

}  // namespace meter::host
