#include "state/protected_files.h"

#include "platform/errors.h"

namespace state {

base::Error savePrivate(platform::Files& files, const std::string& target, base::ByteView bytes) {
  // A store's file is replaced whole: over the old one, on disk before the call returns.
  return platform::writeFileAtomically(files, target, vaultTempPrefix, bytes,
                                       platform::moveReplaceExisting | platform::moveWriteThrough);
}

base::Error sealToFile(const platform::Ports& ports, const std::string& path,
                       const ProtectedStore& store, base::ByteView plaintext) {
  if (store.maxSavePlaintext && plaintext.size() > store.maxSavePlaintext) return *store.fixedError;
  base::SecretBuffer copy = base::SecretBuffer::copyOf(plaintext);
  auto blob = ports.protection->protect(copy, store.description, store.entropy,
                                        platform::protectUiForbidden);
  if (!blob) return blob.error();
  base::Error err = savePrivate(*ports.files, path, blob->bytes());
  freeBlob(*blob);
  copy.wipe();
  return err;
}

base::Result<platform::DataBlob> unsealFile(const platform::Ports& ports, const std::string& path,
                                            const ProtectedStore& store) {
  auto file = ports.files->open(path, platform::OpenMode::read);
  if (!file) return base::fail(file.error());
  auto sealed = platform::readAtMost(**file, store.maxFileSize + 1);
  (*file)->close();
  if (!sealed || sealed->empty() || sealed->size() > store.maxFileSize)
    return base::fail(*store.fixedError);

  auto plain = ports.protection->unprotect(*sealed, store.entropy, platform::protectUiForbidden);
  if (!plain) return base::fail(store.unprotectFailureIsFixed ? *store.fixedError : plain.error());
  if (plain->size() < store.minPlaintext || plain->size() > store.maxPlaintext) {
    freeBlob(*plain);
    return base::fail(*store.fixedError);
  }
  return plain;
}

base::Error saveLocalSubscription(const platform::Ports& ports, const std::string& path,
                                  std::string_view link) {
  if (link.size() > maxLinkSize) return errors::passwordVault;
  static constexpr std::uint8_t emptyLink[1] = {0};
  const base::ByteView plaintext =
      link.empty() ? base::ByteView(emptyLink, 1) : base::ByteView(link);
  return sealToFile(ports, path, subscriptionStore, plaintext);
}

base::Result<std::string> loadLocalSubscription(const platform::Ports& ports,
                                                const std::string& path) {
  auto plain = unsealFile(ports, path, subscriptionStore);
  if (!plain) return base::fail(plain.error());
  std::string link;
  if (!(plain->size() == 1 && plain->data()[0] == 0)) link.assign(plain->view());
  freeBlob(*plain);
  return link;
}

}  // namespace state
