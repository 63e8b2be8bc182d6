// Runs a fuzz target without a fuzzing engine: on the files named on the command line, or on
// inputs made from a fixed seed (`--runs=N --seed=S --max-len=L`), so that every test run
// exercises the target and a failure reproduces from its seed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long runs = 500, maxLen = 512;
  uint64_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atol(argv[i] + 7);
    else if (std::strncmp(argv[i], "--seed=", 7) == 0) seed = std::strtoull(argv[i] + 7, nullptr, 10);
    else if (std::strncmp(argv[i], "--max-len=", 10) == 0) maxLen = std::atol(argv[i] + 10);
    else files.emplace_back(argv[i]);
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  if (!files.empty()) return 0;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  };
  std::vector<uint8_t> input;
  for (long i = 0; i < runs; i++) {
    input.resize(static_cast<size_t>(next() % static_cast<uint64_t>(maxLen + 1)));
    for (auto& b : input) b = static_cast<uint8_t>(next());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld generated inputs from seed %llu passed\n", runs, static_cast<unsigned long long>(seed));
  return 0;
}
