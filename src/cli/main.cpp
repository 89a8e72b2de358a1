#include "cli/app.h"

int main(int argc, char** argv) { return zelk::cli::Main(argc, argv); }
