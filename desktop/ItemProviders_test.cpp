/*
 * Exercises the file and link providers against real files and URLs, and the fake provider on its
 * own. Most loads go through loadFile or loadItem, which turn an asynchronous completion into a
 * value: the callback fills a promise with its arguments and its thread id, and await blocks until
 * they arrive. The assertions then run on the test's thread and can compare that id with their
 * own. The file tests share a fixture that supplies a directory to write samples into.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/FileItemProvider.h"
#include "desktop/LinkItemProvider.h"
#include "desktop/testing/FakeItemProvider.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::desktop {

using platform::Error;
using platform::globalQueue;
using platform::ItemProvider;
using platform::kItemProviderErrorDomain;
using platform::kItemProviderUnavailableCoercionErrorCode;
using platform::kPosixErrorDomain;
using platform::URL;

namespace {

namespace fs = std::filesystem;
using testing::Delivery;
using testing::FakeItemProvider;

const std::string kPdfBytes = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n%%EOF\n";
// The length is spelled out because the bytes contain zeros: built from the pointer alone, the
// string would end after four bytes.
const std::string kJpegBytes = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01", 13);
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// The literal is split after \x1c because a hex escape takes in every hex digit that follows, and
// the f of "ftyp" is one. The two pieces hold 4 and 24 bytes, hence 28.
const std::string kAvifBytes = std::string(
    "\0\0\0\x1c"
    "ftypavif\0\0\0\0avifmif1miaf",
    28);
const std::string kIcoBytes = std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14);
const std::string kPsdBytes = std::string("8BPS\0\1\0\0\0\0\0\0\0\3", 14);
const std::string kMailBytes =
    "From: someone@example.com\r\nTo: other@example.com\r\nSubject: Hello\r\n\r\nBody\r\n";

// Everything a completion was called with, and where.
struct FileOutcome {
  std::optional<URL> url;
  std::optional<Error> error;
  // Taken inside the callback; after the wait, get_id() would name the test's own thread.
  std::thread::id thread;
};
struct ItemOutcome {
  std::any item;
  std::optional<Error> error;
  std::thread::id thread;
};

// Waits for the completion; the limit only keeps a broken provider from hanging the run.
template <class T>
T await(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // There is no value to return and get() would wait without limit, so the process ends here;
    // the failure is recorded first to leave the reason in the output.
    ADD_FAILURE() << "the completion was never called";
    std::abort();
  }
  // Moves the result out and leaves the future invalid, so a future can be awaited once.
  return future.get();
}

// Requests a file and waits for the answer. The promise is held by shared_ptr because std::promise
// cannot be copied, while a completion may need to be; the callback's share also keeps it alive on
// the other thread. A second call of the same completion would make set_value throw.
FileOutcome loadFile(ItemProvider& provider, const std::string& type) {
  auto promise = std::make_shared<std::promise<FileOutcome>>();
  auto future = promise->get_future();
  provider.loadFileRepresentation(type, [promise](std::optional<URL> url, std::optional<Error> e) {
    promise->set_value({std::move(url), std::move(e), std::this_thread::get_id()});
  });
  return await(future);
}

// The same bridge for the object form. The item stays a std::any, so the caller has to cast it to
// the type it expects.
ItemOutcome loadItem(ItemProvider& provider, const std::string& type) {
  auto promise = std::make_shared<std::promise<ItemOutcome>>();
  auto future = promise->get_future();
  provider.loadItem(type, [promise](std::any item, std::optional<Error> e) {
    promise->set_value({std::move(item), std::move(e), std::this_thread::get_id()});
  });
  return await(future);
}

class FileItemProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::testing::freshTestDirectory(); }
  fs::path write(const std::string& name, const std::string& bytes) {
    return platform::testing::writeTestFile(dir_ / name, bytes);
  }
  fs::path dir_;
};

// Runs a table of names and contents through the provider and expects one type for each. The same
// PDF bytes appear with a known extension, an unknown one and none, which separates what the name
// decides from what the content decides.
TEST_F(FileItemProviderTest, TypeFromExtensionThenContent) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: a directory
    const char* type;
  };
  // PHOTO.JPG shows that the case of an extension does not matter, and album.jpg, a directory,
  // that being a folder outranks the name.
  const Case cases[] = {
      {"report.pdf", kPdfBytes, "com.adobe.pdf"},
      {"photo.jpg", kJpegBytes, "public.jpeg"},
      {"PHOTO.JPG", kJpegBytes, "public.jpeg"},
      {"message.eml", kMailBytes, "com.apple.mail.email"},
      {"message.emlx", "120\n" + kMailBytes, "com.apple.mail.emlx"},
      // The name's claim is trusted over the bytes.
      {"misnamed.pdf", kJpegBytes, "com.adobe.pdf"},
      {"empty.pdf", "", "com.adobe.pdf"},
      // Without a known extension the content decides.
      {"scan", kPdfBytes, "com.adobe.pdf"},
      {"scan.download", kPdfBytes, "com.adobe.pdf"},
      {"picture", kPngBytes, "public.png"},
      {"mail", kMailBytes, "com.apple.mail.email"},
      {"notes", "just some words\n", "public.plain-text"},
      {"script", "#!/bin/sh\necho hi\n", "public.plain-text"},  // a subclass of text/plain
      {"blob", std::string("\x01\x02\x00\xFE", 4), "public.data"},
      {"empty", "", "public.data"},
      {".pdf", kPdfBytes, "com.adobe.pdf"},  // a hidden file, not an extension
      // Images only the content-type database knows are images, stored under their own
      // extension.
      {"photo.avif", kAvifBytes, "dyn.mime.image.avif"},
      {"favicon.ico", kIcoBytes, "dyn.mime.image.vnd.microsoft.icon"},
      {"layers.psd", kPsdBytes, "dyn.mime.image.vnd.adobe.photoshop"},
      {"Folder", std::nullopt, "public.folder"},
      {"album.jpg", std::nullopt, "public.folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / c.name;
    if (c.bytes)
      path = write(c.name, *c.bytes);
    else
      fs::create_directory(path);
    FileItemProvider provider(path);
    // Comparing the whole vector also catches an empty list or an additional type.
    EXPECT_EQ(provider.registeredTypeIdentifiers(), std::vector<std::string>{c.type});
    EXPECT_TRUE(provider.hasItemConformingToTypeIdentifier(c.type));
    EXPECT_TRUE(provider.hasItemConformingToTypeIdentifier("public.item"));
    // A file does not claim to be a URL here, although loadItem does deliver one for public.url;
    // ItemLoadDeliversTheFileURL covers that side.
    EXPECT_FALSE(provider.hasItemConformingToTypeIdentifier("public.url"));
    // A file its caller has already checked gets the same type without the folder check.
    if (c.bytes) {
      const FileItemProvider known(path, FileItemProvider::RegularFile{});
      EXPECT_EQ(known.registeredTypeIdentifiers(), std::vector<std::string>{c.type});
    }
  }
}

TEST_F(FileItemProviderTest, ConformsThroughTheTypeModel) {
  FileItemProvider avif(write("photo.avif", kAvifBytes));
  EXPECT_TRUE(avif.hasItemConformingToTypeIdentifier("public.image"));
  EXPECT_FALSE(avif.hasItemConformingToTypeIdentifier("public.jpeg"));
  // What the classification reads to name the stored copy.
  const auto registered = UniformType::withIdentifier(avif.registeredTypeIdentifiers().front());
  // Stops the test here if the identifier is unknown, since the next line dereferences the result.
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->preferredFilenameExtension(), "avif");
  FileItemProvider jpeg(write("photo.jpg", kJpegBytes));
  EXPECT_TRUE(jpeg.hasItemConformingToTypeIdentifier("public.image"));
  EXPECT_TRUE(jpeg.hasItemConformingToTypeIdentifier("public.data"));
  EXPECT_FALSE(jpeg.hasItemConformingToTypeIdentifier("com.adobe.pdf"));
  // A folder conforms to public.item, as the table above checks, but not to public.data, which is
  // kept for things with bytes.
  FileItemProvider folder(dir_);
  EXPECT_FALSE(folder.hasItemConformingToTypeIdentifier("public.data"));
}

TEST_F(FileItemProviderTest, NamesAreShownAsUtf8AndReadAsBytes) {
  const std::string raw = "r\xE9sum\xE9.pdf";  // Latin-1, as an old disk may hold it
  const fs::path path = write(raw, kPdfBytes);
  FileItemProvider provider(path);
  // Each of the two invalid bytes becomes one U+FFFD in the shown name.
  EXPECT_EQ(provider.suggestedName(), "r\uFFFDsum\uFFFD.pdf");
  EXPECT_EQ(provider.registeredTypeIdentifiers(), std::vector<std::string>{"com.adobe.pdf"});

  const auto outcome = loadFile(provider, "com.adobe.pdf");
  ASSERT_TRUE(outcome.url) << (outcome.error ? outcome.error->description() : "");
  // The URL must carry the original bytes: a path rebuilt from the shown name would contain U+FFFD
  // and name a different file.
  EXPECT_EQ(outcome.url->path().native(), path.native());
  EXPECT_TRUE(fs::exists(outcome.url->path()));

  // std::filesystem gives an empty filename for a path ending in a slash, so the provider has to
  // look past it. The root has no name at all.
  EXPECT_EQ(FileItemProvider(dir_ / "folder/").suggestedName(), "folder");
  EXPECT_EQ(FileItemProvider("/").suggestedName(), std::nullopt);
  EXPECT_TRUE(FileItemProvider("relative.pdf").path().is_absolute());
}

TEST_F(FileItemProviderTest, FileLoadDeliversAFileURLOnAnotherThread) {
  const fs::path path = write("report.pdf", kPdfBytes);
  FileItemProvider provider(path);
  // The file's own type and a broader one it conforms to must both lead to the same file.
  for (const char* type : {"com.adobe.pdf", "public.data"}) {
    const auto outcome = loadFile(provider, type);
    ASSERT_TRUE(outcome.url) << type;
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.url->isFileURL());
    EXPECT_EQ(outcome.url->path(), path);
    // Completions arrive on a different thread from the caller's, so code that uses them must not
    // assume its own.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_TRUE(outcome.url->startAccessingSecurityScopedResource());
    outcome.url->stopAccessingSecurityScopedResource();
  }
}

TEST_F(FileItemProviderTest, FileLoadFails) {
  const fs::path gone = write("gone.pdf", kPdfBytes);
  FileItemProvider vanished(gone);
  // Removed only after the provider exists, so the error has to come from the load.
  fs::remove(gone);
  auto outcome = loadFile(vanished, "com.adobe.pdf");
  EXPECT_FALSE(outcome.url);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, kPosixErrorDomain);
  EXPECT_EQ(outcome.error->code, ENOENT);
  EXPECT_NE(outcome.error->message.find("gone.pdf"), std::string::npos) << outcome.error->message;

  // Replaced by a FIFO since it was shared: refused at once, never handed on to be read.
  const fs::path swapped = write("swapped.pdf", kPdfBytes);
  FileItemProvider replaced(swapped, FileItemProvider::RegularFile{});
  // mkfifo fails with EEXIST while the name is taken, so the regular file goes first.
  fs::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here: a load
  // that did so would run into the limit in await.
  outcome = loadFile(replaced, "com.adobe.pdf");
  EXPECT_FALSE(outcome.url);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, EINVAL);

  FileItemProvider pdf(write("report.pdf", kPdfBytes));
  // The file is fine and only the type is wrong, so the error comes from the provider's own domain
  // instead of the POSIX one.
  outcome = loadFile(pdf, "public.image");
  EXPECT_FALSE(outcome.url);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, kItemProviderErrorDomain);
  EXPECT_EQ(outcome.error->code, kItemProviderUnavailableCoercionErrorCode);
}

TEST_F(FileItemProviderTest, FileLoadFailsWhenTheFileBecameUnreadable) {
  const fs::path path = write("locked.pdf", kPdfBytes);
  FileItemProvider provider(path);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // A privileged user such as root can read the file whatever its mode, and the load would then
  // succeed; the test is skipped in that case.
  if (::access(path.c_str(), R_OK) == 0)
    GTEST_SKIP() << "permissions do not bind this user";
  const auto outcome = loadFile(provider, "com.adobe.pdf");
  EXPECT_FALSE(outcome.url);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, EACCES);
}

TEST_F(FileItemProviderTest, ItemLoadDeliversTheFileURL) {
  const fs::path path = write("photo.jpg", kJpegBytes);
  FileItemProvider provider(path);
  // The first two ask for the URL as such, the others for the image; the item is the file's URL
  // either way, not the image data.
  for (const char* type : {"public.url", "public.file-url", "public.jpeg", "public.image"}) {
    const auto outcome = loadItem(provider, type);
    // The pointer form of any_cast yields null for another type instead of throwing, so the
    // assertion below can report it.
    const auto* url = std::any_cast<URL>(&outcome.item);
    ASSERT_TRUE(url) << type;
    EXPECT_EQ(url->path(), path);
    EXPECT_FALSE(outcome.error);
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
  }
  const auto refused = loadItem(provider, "com.adobe.pdf");
  EXPECT_FALSE(refused.item.has_value());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kItemProviderUnavailableCoercionErrorCode);
}

TEST(LinkItemProviderTest, AnySchemeIsALink) {
  for (const char* text : {"https://example.com/a?b=c", "http://example.com",
                           "mailto:a@example.com", "x-custom:thing"}) {
    SCOPED_TRACE(text);
    auto provider = LinkItemProvider::fromText(text);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->registeredTypeIdentifiers(), std::vector<std::string>{"public.url"});
    EXPECT_TRUE(provider->hasItemConformingToTypeIdentifier("public.url"));
    EXPECT_FALSE(provider->hasItemConformingToTypeIdentifier("public.file-url"));
    EXPECT_FALSE(provider->hasItemConformingToTypeIdentifier("public.image"));
    EXPECT_EQ(provider->suggestedName(), std::nullopt);

    const auto item = loadItem(*provider, "public.url");
    const auto* url = std::any_cast<URL>(&item.item);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_FALSE(item.error);
    EXPECT_NE(item.thread, std::this_thread::get_id());

    // Even the link's registered type has no file form.
    const auto file = loadFile(*provider, "public.url");
    EXPECT_FALSE(file.url);
    EXPECT_TRUE(file.error);

    const auto text_ = loadItem(*provider, "public.plain-text");
    EXPECT_FALSE(text_.item.has_value());
    EXPECT_TRUE(text_.error);
  }
  // Without a scheme there is no link, so the factory returns null rather than a provider.
  EXPECT_FALSE(LinkItemProvider::fromText("example.com"));
  EXPECT_FALSE(LinkItemProvider::fromText(""));
}

// The fake is what the pipeline tests stand on; these are the promises they rely on.
TEST(FakeItemProviderTest, HeldLoadsCompleteInTheOrderTheTestChooses) {
  auto first = FakeItemProvider::make(
      {.fileResult = {.error = Error{"D", 1, "one"}}, .delivery = Delivery::held});
  auto second = FakeItemProvider::make(
      {.itemResult = {.item = std::string("two")}, .delivery = Delivery::held});
  std::vector<std::string> order;
  // Capturing by reference works because both loads are released before the test's locals go out
  // of scope.
  first->loadFileRepresentation("com.adobe.pdf", [&](auto url, auto error) {
    EXPECT_FALSE(url);
    order.push_back(error->message);
  });
  second->loadItem("public.url", [&](std::any item, auto error) {
    EXPECT_FALSE(error);
    order.push_back(std::any_cast<std::string>(item));
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(first->heldLoads(), 1u);
  // The result tells whether a load was waiting: one was held, so the second call finds none.
  EXPECT_TRUE(second->releaseNext());
  EXPECT_FALSE(second->releaseNext());
  EXPECT_EQ(first->releaseAll(), 1u);
  // The first provider was asked first but released last, so its "one" comes second.
  EXPECT_EQ(order, (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(first->fileLoadRequests(), std::vector<std::string>{"com.adobe.pdf"});
  EXPECT_EQ(second->itemLoadRequests(), std::vector<std::string>{"public.url"});
}

TEST(FakeItemProviderTest, DeliversInlineOrOnTheGlobalQueue) {
  auto provider = FakeItemProvider::link("https://example.com");
  // Inline delivery finishes before loadItem returns, which is why a plain bool can be checked
  // straight afterwards.
  provider->setDelivery(Delivery::inlineOnCaller);
  bool called = false;
  provider->loadItem("public.url", [&](std::any item, auto) {
    called = true;
    EXPECT_EQ(std::any_cast<URL>(item).absoluteString(), "https://example.com");
  });
  EXPECT_TRUE(called);
  provider->setDelivery(Delivery::globalQueue);
  EXPECT_NE(loadItem(*provider, "public.url").thread, std::this_thread::get_id());
}

TEST(FakeItemProviderTest, ConformanceIsConfigurable) {
  auto both = FakeItemProvider::ofTypes({"com.adobe.pdf", "public.jpeg"});
  EXPECT_TRUE(both->hasItemConformingToTypeIdentifier("public.image"));
  EXPECT_TRUE(both->hasItemConformingToTypeIdentifier("com.adobe.pdf"));
  EXPECT_FALSE(both->hasItemConformingToTypeIdentifier("public.url"));

  // Conformance can be granted without registering a type, and it still passes through the type
  // model: public.jpeg brings public.image with it.
  auto bare = FakeItemProvider::make({.alsoConformsTo = {"public.jpeg"}});
  EXPECT_TRUE(bare->registeredTypeIdentifiers().empty());
  EXPECT_TRUE(bare->hasItemConformingToTypeIdentifier("public.image"));

  // A conformance function replaces the usual rule altogether, so even the registered type is
  // refused unless the function accepts it.
  auto odd = FakeItemProvider::make({.registeredTypes = {"public.jpeg"},
                                     .conformance = [](std::string_view t) { return t == "x"; }});
  EXPECT_TRUE(odd->hasItemConformingToTypeIdentifier("x"));
  EXPECT_FALSE(odd->hasItemConformingToTypeIdentifier("public.jpeg"));
}

}  // namespace
}  // namespace tessary::desktop
