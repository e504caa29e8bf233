// Import time and memory of a tokenizer the size of a current model:
// 150,000 vocabulary entries, 150,000 merges and 200 added tokens, padded
// to 151,936 rows. The tokenizer is generated in a temporary folder and
// imported in a fresh process, so that the memory figures show the import
// alone: the peak resident size it reaches, and the heap still in use
// afterwards, which is only the records the writer holds (the parsed
// documents are gone; the allocator keeps their pages resident for reuse).
// With --folder, the tokenizer files of that folder are imported instead
// (a real model's, say), padded to --rows rows when given; --engine makes
// the records of the engine profile (KELVAMOOR_PROFILE=engine).
//
// Usage: bench_vocab_import [repetitions] [--folder DIR [--rows N]] [--engine]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tests/vocab/big_tokenizer.h"
#include "common/console.h"
#include "gguf_writer/gguf_writer.h"
#include "model/model.h"
#include "vocab/vocab.h"

using namespace kelvamoor;

namespace {

constexpr uint64_t kVocab = 150000, kMerges = 150000, kAdded = 200, kRows = 151936;

// The embedding's row count the import pads to; nothing: no padding.
std::optional<uint64_t> g_rows = kRows;
// --engine: the records of the engine profile.
Profile g_profile = Profile::Exact;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// Bytes the allocator has handed out and not yet taken back.
long heap_in_use_kib() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

std::string mib(long kib) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024.0);
    return buf;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall-clock seconds of one import; `cpu` gets the processor seconds, which
// other load on the machine does not inflate.
double import_seconds(const std::string& dir, std::vector<GgufKv>& records, double* cpu = nullptr) {
    const double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto got = tokenizer_records(read_tokenizer_files(LocalFolder(dir)), dir, g_rows, g_profile);
    records = std::move(got.records);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu) *cpu = cpu_seconds() - cpu_start;
    return wall;
}

int child(const std::string& dir, int repetitions) {
    const long rss_before = status_kib("VmRSS");
    const long heap_before = heap_in_use_kib();
    double first, first_cpu;
    long hwm, rss_held, heap_held;
    {
        std::vector<GgufKv> records;
        first = import_seconds(dir, records, &first_cpu);
        hwm = status_kib("VmHWM");
        rss_held = status_kib("VmRSS");
        heap_held = heap_in_use_kib();
        if (records.size() < 4) {
            print_err("import wrote no vocabulary\n");
            return 1;
        }
    }
    std::vector<double> times{first};
    for (int i = 1; i < repetitions; ++i) {
        std::vector<GgufKv> records;
        times.push_back(import_seconds(dir, records));
    }
    std::sort(times.begin(), times.end());
    char line[256];
    std::snprintf(line, sizeof line,
                  "import: first %.3f s (%.3f s processor), best %.3f s, median %.3f s over %zu runs\n", first,
                  first_cpu, times.front(), times[times.size() / 2], times.size());
    print_out(line);
    print_out("memory: resident before " + mib(rss_before) + ", peak during import +" + mib(hwm - rss_before) +
              ", resident afterwards +" + mib(rss_held - rss_before) + "\n");
    print_out("heap in use afterwards (the records held): +" + mib(heap_held - heap_before) + "\n");
    return 0;
}

// Imports the folder in a fresh process; its exit status.
int run_child(const char* self, const std::string& dir, int repetitions, const std::string& rows) {
    int status = 1;
    pid_t pid = fork();
    if (pid == 0) {
        const std::string reps = std::to_string(repetitions);
        const char* profile = g_profile == Profile::Engine ? "engine" : "exact";
        execl("/proc/self/exe", self, "--child", dir.c_str(), reps.c_str(), rows.c_str(), profile,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The rows to pad to, as the command line gives them ("none": no padding).
std::optional<uint64_t> rows_arg(const std::string& text) {
    if (text == "none") return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--child") {
        g_rows = rows_arg(argv[4]);
        if (std::string(argv[5]) == "engine") g_profile = Profile::Engine;
        return child(argv[2], std::atoi(argv[3]));
    }
    int repetitions = 5;
    std::string folder;
    std::string rows = "none";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--rows" && i + 1 < argc) {
            rows = argv[++i];
        } else if (arg == "--engine") {
            g_profile = Profile::Engine;
        } else if (!arg.empty() && arg[0] != '-') {
            repetitions = std::max(1, std::atoi(arg.c_str()));
        } else {
            print_err("usage: bench_vocab_import [repetitions] [--folder DIR [--rows N]] [--engine]\n");
            return 2;
        }
    }
    if (!folder.empty()) {
        print_out("tokenizer files of " + folder + ", padded to " + rows + " rows\n");
        return run_child(argv[0], folder, repetitions, rows);
    }

    char tmpl[] = "/tmp/kv-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        print_err("cannot create a temporary folder\n");
        return 1;
    }
    const std::string dir = tmpl;
    {
        ktest::BigTokenizer big = ktest::make_big_tokenizer(kVocab, kMerges, kAdded);
        std::ofstream(dir + "/tokenizer.json", std::ios::binary) << big.json;
        std::ofstream(dir + "/tokenizer_config.json", std::ios::binary)
            << R"({"add_bos_token": false, "bos_token": null, "eos_token": "<|extra_0|>"})";
        print_out("tokenizer.json: " + std::to_string(big.json.size()) + " bytes, " + std::to_string(kVocab) +
                  " tokens, " + std::to_string(kMerges) + " merges, " + std::to_string(kAdded) +
                  " added tokens, padded to " + std::to_string(kRows) + "\n");
    }

    const int status = run_child(argv[0], dir, repetitions, std::to_string(kRows));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
