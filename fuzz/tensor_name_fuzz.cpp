// Fuzzes the tensor name map and the LFM2 shape fix. The input is a
// dimension count byte, that many 64-bit dimensions, then the name.
#include "arch_handlers/lfm2.h"
#include "fuzz_common.h"
#include "tensor_name_map/tensor_name_map.h"

#include <vector>

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t dims = data[0] % 6;
    if (size < 1 + dims * 8) return 0;
    std::vector<uint64_t> shape(dims);
    for (size_t i = 0; i < dims; ++i) std::memcpy(&shape[i], data + 1 + i * 8, 8);
    const std::string_view name = kfuzz::as_text(data + 1 + dims * 8, size - 1 - dims * 8);

    MappedName m = translate_tensor_name(name);
    if (m.mapped) {
        KFUZZ_CHECK(!m.name.empty());
    } else {
        KFUZZ_CHECK(m.name.size() <= name.size());
    }

    auto fixed = lfm2_handler().fix_tensor(m.name, shape);
    KFUZZ_CHECK(fixed == shape || (fixed.size() == 2 && shape.size() == 3 && fixed[0] == shape[0] &&
                                   fixed[1] == shape[2]));
    return 0;
}
