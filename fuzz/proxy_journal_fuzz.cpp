// Feeds arbitrary bytes to the restore journal's decoder: whatever decodes must be a valid
// journal, and writing it again must give a text that decodes to the same record and that the
// reader's size limit accepts; only a record whose escaped text would pass that limit (raw < > &
// grow to six bytes each) may be refused, and only as too large.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "state/system_proxy.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "proxy_journal_fuzz: %s for input of %zu bytes: %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto journal = state::decodeProxyJournal(input);
  if (!journal) {
    check(journal.error() == state::errors::proxyRestoreFailed, "unexpected error", input);
    return 0;
  }
  check(state::validProxyJournal(*journal), "decoded an invalid journal", input);
  auto text = state::encodeProxyJournal(*journal);
  if (!text) {
    check(text.error() == state::proxyJournalTooLarge, "a decoded journal does not encode", input);
    return 0;
  }
  check(text->size() <= state::maxProxyJournalSize, "the written journal is over the limit", input);
  auto again = state::decodeProxyJournal(*text);
  check(again.has_value(), "the written journal does not decode", input);
  check(*again == *journal, "the written journal decodes differently", input);
  return 0;
}
