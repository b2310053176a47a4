#include "app/console_app.hpp"

int main(int argc, char** argv) {
    ferrovane::app::CTestApp app;
    return app.run(argc, argv);
}
