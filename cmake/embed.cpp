// Build-time helper: turns a file into a C++ byte array, optionally
// Brotli-compressed, so the program carries its icon and fallback page.
//   embed [--brotli] <input> <symbol> <output.cpp>
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool brotli = argc == 5 && std::string(argv[1]) == "--brotli";
  if (argc != (brotli ? 5 : 4)) {
    std::fprintf(stderr, "usage: embed [--brotli] <input> <symbol> <output.cpp>\n");
    return 2;
  }
  const char* input = argv[brotli ? 2 : 1];
  std::string symbol = argv[brotli ? 3 : 2];
  const char* output = argv[brotli ? 4 : 3];

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed: cannot read %s\n", input);
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (brotli) {
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    size_t size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               bytes.size(), bytes.data(), &size, packed.data())) {
      std::fprintf(stderr, "embed: compression failed\n");
      return 1;
    }
    packed.resize(size);
    bytes.swap(packed);
  }

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << "// Generated from " << input << "; do not edit.\n#include <cstddef>\n\n"
      << "extern const unsigned char " << symbol << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 16 == 0 ? "\n  " : " ") << static_cast<unsigned>(bytes[i]) << ",";
  }
  out << "\n};\nextern const std::size_t " << symbol << "_size = " << bytes.size() << ";\n";
  return out ? 0 : 1;
}
