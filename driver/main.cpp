// The upgrader program; see driver/upgrade_driver.h.
#include "driver/upgrade_driver.h"

int main(int argc, char** argv) { return qv::upgrader::RunUpgrade(argc, argv); }
