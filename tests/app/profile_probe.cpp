// Prints the settings file the running executable uses.
#include "app/vrk_profile.hpp"

#include <cstdio>

int main() {
    std::printf("%s\n", vrk_profile().path().c_str());
    return 0;
}
