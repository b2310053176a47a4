// Prints the settings file the running executable uses.
#include <cstdio>

#include "app/vrk_profile.hpp"

int main() {
    std::printf("%s\n", vrk_profile().path().c_str());
    return 0;
}
