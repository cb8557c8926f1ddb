/*
 * Wraps the minisign program so that tests can make keys and signatures on disk and read them back
 * as text. A SigningKey holds just two paths; create must have written the files before the other
 * methods use them.
 */
#pragma once
// Test support: throwaway minisign key pairs and signatures made with the minisign tool.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/testing/test_pki.hpp"

namespace quorvel::update::testing {

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before
// another program reads it.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Pads its output with '=', as the strict decoder requires. The casts to unsigned char keep bytes
// above 127 from being sign-extended into the other bits.
inline std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: "Ma" becomes "TWE=".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A key pair in `dir` named `name`.pub / `name`.key.
struct SigningKey {
  std::filesystem::path pub;
  std::filesystem::path key;

  static SigningKey create(const std::filesystem::path& dir, const std::string& name) {
    SigningKey k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W makes a key without a password, so neither this nor a later signing stops to ask for one;
    // -f overwrites an existing pair.
    if (net::testing::run_program({"minisign", "-G", "-f", "-W", "-p", k.pub.string(), "-s",
                                   k.key.string()}) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
    return k;
  }

  // The configuration's form: Base64 of the public-key file.
  std::string configured_pubkey() const { return base64(read_text(pub)); }

  // Signs `file`; returns the signature file's text.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "release") const {
    // The path depends only on `file`, so signing the same file again replaces the earlier
    // signature. Callers keep the returned text instead.
    auto sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.string(), "-x", sig,
                                     "-t", trusted_comment, "-m", file.string()};
    // Position 2 puts the option straight after "-S".
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (net::testing::run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return read_text(sig);
  }
};

}  // namespace quorvel::update::testing
