#include "state/protected_files.h"

#include "platform/errors.h"

namespace state {

base::Error savePrivate(platform::Files& files, const std::string& target, base::ByteView bytes) {
  auto temp = platform::createTempFile(files, platform::parentPath(target), vaultTempPrefix);
  if (!temp) return temp.error();
  platform::File& file = *temp->file;

  base::Error err = file.write(bytes);
  if (!err) err = file.sync();
  if (err) {
    file.close();
  } else {
    err = file.close();
  }
  bool moved = false;
  if (!err) {
    err =
        files.move(temp->path, target, platform::moveReplaceExisting | platform::moveWriteThrough);
    moved = !err;
  }
  // After a successful move the name is free again and may already be another save's, so it
  // is deleted only while it is still ours.
  if (!moved) files.remove(temp->path);
  return err;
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
