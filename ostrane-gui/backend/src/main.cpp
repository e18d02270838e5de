#include "run.hpp"

int main(int argc, char** argv) {
    return ostrane::gui::run(argc, argv);
}
