// The program's two output channels. Every message is written whole, in one
// call; standard output is flushed after each message so that lines keep
// their order when both streams go to the same place. Failures to write are
// ignored: the conversion goes on even when nobody reads its messages.
#pragma once

#include <string_view>

namespace kelvamoor {

void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace kelvamoor
