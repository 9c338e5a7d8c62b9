/*
 * Entry point: passes argc and argv unchanged to engine::EngineMain::main.
 */
#include "engine/EngineMain.hpp"

int main(int argc, char** argv) { engine::EngineMain::main(argc, argv); }
