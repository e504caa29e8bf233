// The program's entry: wires the command line, the Hub download and the
// conversion, and is the one place that prints fatal errors.
#pragma once

namespace kelvamoor {

int run_main(int argc, char** argv);

}  // namespace kelvamoor
