// The registry configuration: the registry key as a file in the format the Windows registry
// editor exports, the scrambled value format, and LoadRegistryConfig.
//
// Public interface. Everything here runs on the main thread before any other thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The three header masks of scrambled values (the second and third below 128).
struct ScrambleMasks {
  std::uint8_t step = 0xA5;
  std::uint8_t position = 0x5A;
  std::uint8_t length = 0x3C;
};
// Parses "A,B,C" (each decimal or 0x hex, 0..255, the last two below 128). False on bad text.
bool ParseScrambleMasks(const char* text, ScrambleMasks* masks);

// Turns a stored value (buffer of `length` bytes, 128 here) back into its text, in place:
// 0 on success (buffer holds the zero-terminated text), 1, 2 or 3 for a bad header
// (step, length, key position).
int UnscrambleValue(unsigned char* buffer, int length, const ScrambleMasks& masks);

// The inverse: scrambles `text` (at most 64 bytes) into `out` (128 bytes) with column step
// `step` (3..25) and key position `position` (5..126); filler bytes come from `seed`.
// Returns false when the text or the parameters are out of range.
bool ScrambleValue(const char* text, unsigned char* out, int step, int position,
                   const ScrambleMasks& masks, std::uint32_t seed);

// A registry key held in a registry file (.reg export: "Windows Registry Editor Version 5.00"
// in UTF-16LE with BOM, UTF-8, or "REGEDIT4" in 8-bit text). Results are system error codes:
// 0 success, 2 not found (file, key or value), 13 the file is not a registry export, 234 the
// value does not fit the buffer, 5 the file cannot be read (other than missing) or written.
class RegKey {
 public:
  explicit RegKey(std::string file) : file_(std::move(file)) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Opens `key` (e.g. "HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA"). Read-only: the file and the key
  // must exist. Otherwise a missing file or key is created when the key is next written.
  int Open(const std::string& key, bool read_only);
  // Copies the raw bytes of a value; `size` in: capacity, out: bytes of the value.
  int ReadRaw(const std::string& name, void* buffer, std::size_t* size) const;
  // Stores a binary value / a text value and rewrites the file.
  int WriteBinary(const std::string& name, const void* data, std::size_t size);
  int WriteText(const std::string& name, const std::string& text);
  // Names of the values of the open key, in file order.
  std::vector<std::string> ValueNames() const;
  void Close() { open_ = false; }
  // The cause of the last failure of Open, for messages.
  const std::string& error() const { return error_; }

 private:
  struct Value {
    std::string name;
    std::string data;  // the text after "=", as in the file (UTF-8)
  };
  struct Section {
    std::string name;
    std::vector<Value> values;
  };
  int Load();
  int Save() const;
  Section* FindSection(const std::string& name);
  const Section* FindSection(const std::string& name) const;
  int Store(const std::string& name, const std::string& data);

  std::string file_;
  std::string key_;
  bool open_ = false;
  bool utf16_ = true;  // file encoding to write back
  bool regedit4_ = false;
  std::vector<Section> sections_;
  std::string error_;
};

// Start-up configuration read from the registry.
struct RegistryConfig {
  std::string gateway_id;      // "Item0", at most 15 bytes
  std::string dsn = "kodra";   // "Item1", at most 31 bytes
  std::string db_password;     // "Item2", at most 31 bytes
  std::string db_user = "sa";  // "Item5", at most 31 bytes
};

inline constexpr char kRegistryKeyName[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\KODRA";

// Reads the four values from the registry file into `config`. Returns false when the key
// cannot be opened, or when a value is present but cannot be decoded (not a binary value, longer
// than 128 bytes, a bad scrambling header); `error` then names the cause, and the value. A
// missing value leaves its field unchanged (the default); a value longer than its field does
// too, and `warnings` collects a line for it.
bool LoadRegistryConfig(const std::string& file, const ScrambleMasks& masks, RegistryConfig* config,
                        std::string* error, std::vector<std::string>* warnings);
