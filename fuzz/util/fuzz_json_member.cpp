// GetMemberText (both modes, every size) and GetMemberInt on arbitrary replies; the writer into
// buffers of every capacity.
#include <cstring>

#include "fuzz_input.h"
#include "util/json.h"

// The input supplies an output size, a writer capacity, a key and a reply. The reply is first
// searched as JSON, then reused as the string value that the writer has to escape into a bounded
// buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Reader in(data, size);
  std::size_t out_size = in.Byte();
  std::size_t cap = static_cast<std::size_t>(in.Byte()) * 2;
  std::vector<char> key = in.Text(in.Byte() % 72);
  std::vector<char> reply = in.Rest();

  for (bool wide : {false, true}) {
    // out_size leaves out the terminator, hence the extra byte.
    std::vector<char> out(out_size + 1, '#');
    FUZZ_CHECK(GetMemberText(key.data(), reply.data(), out.data(), out_size, wide) == out.data());
    FUZZ_CHECK(std::strlen(out.data()) <= out_size);
  }
  (void)GetMemberInt(key.data(), reply.data(), -1);
  (void)GetMemberInt("result", reply.data(), -1);

  std::vector<char> body(cap == 0 ? 1 : cap);
  // Keeps the buffer a valid empty text even if no append succeeds.
  body[0] = 0;
  const char* end = body.data() + cap;
  // Capacity 0 starts the chain with a null position, so every append must accept one.
  char* p = cap == 0 ? nullptr : body.data();
  p = AppendRaw(p, end, "{");
  p = AppendStringMember(p, end, key.data(), reply.data(), true);
  p = AppendStringMember(p, end, "fold", reply.data(), true, 936, true);
  p = AppendIntMember(p, end, "n", static_cast<int>(size), false);
  p = AppendRaw(p, end, "}");
  if (p != nullptr) {
    // On success p stands on the terminator, which therefore has to lie before end.
    FUZZ_CHECK(p >= body.data() && p < end && *p == 0);
    FUZZ_CHECK(static_cast<std::size_t>(p - body.data()) == std::strlen(body.data()));
  } else if (cap > 0) {
    FUZZ_CHECK(std::strlen(body.data()) < cap);
  }
  return 0;
}
