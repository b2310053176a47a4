// Prints the settings file the running executable uses; with "put VALUE", stores VALUE as
// the port there first and says whether it could.
#include "app/vrk_profile.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    vrk_profile profile;
    if (argc == 3 && std::strcmp(argv[1], "put") == 0)
        std::printf("%s\n",
                    profile.put_string("SETTING", "COMMPORT", argv[2]) ? "stored" : "failed");
    std::printf("%s\n", profile.path().c_str());
    return 0;
}
