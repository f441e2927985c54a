// The module as GNOME Files loads it: opened from its file, initialised with a type module,
// its types listed and the menu provider made from them; then asked for items for selections,
// and its item activated.

#include <gmodule.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestDirectory.h"

extern "C" {
#include "host/nautilus/testing/NautilusHost.h"
}

namespace {

namespace fs = std::filesystem;

struct Module {
  GModule* library = nullptr;
  NautilusMenuProvider* provider = nullptr;
};

// Loaded once, as GNOME Files does: a module's types are registered for the process's life.
const Module& module() {
  static const Module loaded = [] {
    Module m;
    m.library = g_module_open(TESSARY_NAUTILUS_MODULE, G_MODULE_BIND_LAZY);
    if (!m.library)
      return m;
    void (*initialize)(GTypeModule*) = nullptr;
    void (*listTypes)(const GType**, int*) = nullptr;
    if (!g_module_symbol(m.library, "nautilus_module_initialize",
                         reinterpret_cast<gpointer*>(&initialize)) ||
        !g_module_symbol(m.library, "nautilus_module_list_types",
                         reinterpret_cast<gpointer*>(&listTypes)))
      return m;
    initialize(tessary_test_type_module_new());
    const GType* types = nullptr;
    int count = 0;
    listTypes(&types, &count);
    for (int i = 0; i < count; ++i) {
      GObject* object = static_cast<GObject*>(g_object_new(types[i], nullptr));
      if (NAUTILUS_IS_MENU_PROVIDER(object))
        m.provider = NAUTILUS_MENU_PROVIDER(object);
    }
    return m;
  }();
  return loaded;
}

struct Selected {
  std::string uri;
  const char* mimeType;
  bool directory = false;
};

// The labels of the items offered for `selection`; each item in `items` when asked for.
std::vector<std::string> offered(const std::vector<Selected>& selection,
                                 std::vector<NautilusMenuItem*>* items = nullptr) {
  GList* files = nullptr;
  for (const auto& s : selection)
    files =
        g_list_append(files, tessary_test_file_info_new(s.uri.c_str(), s.mimeType, s.directory));
  GList* result = nautilus_menu_provider_get_file_items(module().provider, files);
  std::vector<std::string> labels;
  for (GList* i = result; i; i = i->next) {
    char* label = nullptr;
    g_object_get(i->data, "label", &label, nullptr);
    labels.push_back(label ? label : "");
    g_free(label);
    if (items)
      items->push_back(NAUTILUS_MENU_ITEM(g_object_ref(i->data)));
  }
  g_list_free_full(result, g_object_unref);
  g_list_free_full(files, g_object_unref);
  return labels;
}

std::string uriOf(const fs::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

TEST(NautilusModuleTest, LoadsAsGnomeFilesLoadsIt) {
  ASSERT_NE(module().library, nullptr) << g_module_error();
  EXPECT_NE(module().provider, nullptr) << "no menu provider among the module's types";
}

TEST(NautilusModuleTest, OfferedOnlyWhenEveryItemIsALocalFileTessaryShares) {
  ASSERT_NE(module().provider, nullptr);
  const Selected pdf{"file:///home/u/a%20%22b%22.pdf", "application/pdf"};
  const Selected png{"file:///home/u/p.png", "image/png"};
  const Selected raw{"file:///home/u/r.cr2", "image/x-canon-cr2"};  // a subclass of image/tiff
  const Selected mail{"file:///home/u/m.eml", "message/rfc822"};
  const Selected emlx{"file:///home/u/m.EMLX", "application/octet-stream"};
  const Selected txt{"file:///home/u/n.txt", "text/plain"};
  const Selected folder{"file:///home/u/Documents", "inode/directory", true};
  const Selected remote{"sftp://host/a.pdf", "application/pdf"};
  const std::vector<std::string> item = {"Share with Tessary"}, none = {};
  const std::pair<std::vector<Selected>, std::vector<std::string>> cases[] = {
      {{pdf}, item},      {{png}, item},         {{raw}, item},
      {{mail}, item},     {{emlx}, item},        {{pdf, png, mail}, item},
      {{txt}, none},      {{folder}, none},      {{remote}, none},
      {{pdf, txt}, none}, {{png, folder}, none}, {{remote, pdf}, none},
      {{}, none},
  };
  for (const auto& [selection, labels] : cases) {
    std::string what;
    for (const auto& s : selection)
      what += s.uri + " ";
    SCOPED_TRACE(what);
    EXPECT_EQ(offered(selection), labels);
  }
}

// The module's lists are written from the extension's rule at build time; whatever either
// becomes, the module offers the item for exactly the types the program shares, as Thunar's entry
// lists them from that rule, over the same content-type database.
TEST(NautilusModuleTest, OffersEveryTypeTheProgramSharesAndNoOther) {
  ASSERT_NE(module().provider, nullptr);
  // Before GIO first reads its database in this process.
  g_setenv("XDG_DATA_DIRS", TESSARY_MIME_DATABASE, TRUE);
  g_setenv("XDG_DATA_HOME", TESSARY_MIME_DATABASE "/home", TRUE);
  std::ifstream entry(TESSARY_THUNAR_ENTRY);
  std::set<std::string> listed;
  for (std::string line; std::getline(entry, line);) {
    if (line.starts_with("MimeType=")) {
      std::istringstream list(line.substr(9));
      for (std::string type; std::getline(list, type, ';');)
        listed.insert(type);
    }
  }
  ASSERT_TRUE(listed.contains("application/pdf"));
  std::ifstream types(TESSARY_MIME_DATABASE "/mime/types");
  std::size_t count = 0;
  for (std::string type; std::getline(types, type);) {
    ++count;
    const bool isOffered = !offered({{"file:///home/u/f", type.c_str()}}).empty();
    EXPECT_EQ(isOffered, listed.contains(type)) << type;
  }
  EXPECT_GT(count, 500u);
}

// A selection of ten thousand files, as Ctrl+A in a large folder gives: GNOME Files asks for
// the items on its main loop, so the answer must come at once.
TEST(NautilusModuleTest, TenThousandFilesAreAnsweredAtOnce) {
  ASSERT_NE(module().provider, nullptr);
  std::vector<Selected> selection;
  std::vector<std::string> uris;
  for (int i = 0; i < 10'000; ++i)
    uris.push_back(uriOf("/home/u/-" + std::to_string(i) + "\nline.pdf"));
  for (const auto& uri : uris)
    selection.push_back({uri, "application/pdf"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(offered(selection), std::vector<std::string>{"Share with Tessary"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // One item of the kinds GNOME Files shows that are no local file spoils the selection.
  for (const char* odd :
       {"trash:///a.pdf", "recent:///a.pdf", "sftp://h/a.pdf", "x-nautilus-search:///a.pdf"}) {
    SCOPED_TRACE(odd);
    selection.back().uri = odd;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(offered(selection).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
}

TEST(NautilusModuleTest, ActivatingRunsTessaryShareWithThePaths) {
  ASSERT_NE(module().provider, nullptr);
  const fs::path dir = fs::path(std::getenv("TMPDIR")) / "activate";
  fs::create_directories(dir);
  const fs::path record = dir / "arguments";
  const fs::path program = dir / "tessary-share";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << record.string()
                         << ".part' && mv '" << record.string() << ".part' '" << record.string()
                         << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  g_setenv("TESSARY_SHARE_PROGRAM", program.c_str(), TRUE);

  const fs::path pdf = dir / "a \"quoted\" name.pdf", png = dir / "-starts with a dash.png";
  std::vector<NautilusMenuItem*> items;
  offered({{uriOf(pdf), "application/pdf"}, {uriOf(png), "image/png"}}, &items);
  ASSERT_EQ(items.size(), 1u);
  nautilus_menu_item_activate(items[0]);
  g_object_unref(items[0]);

  ASSERT_TRUE(tessary::platform::testing::waitForFile(record, std::chrono::seconds(60)))
      << "tessary-share was not started";
  std::ifstream in(record);
  std::vector<std::string> arguments;
  for (std::string field; std::getline(in, field, '\0');)
    arguments.push_back(field);
  EXPECT_EQ(arguments, (std::vector<std::string>{"--", pdf.string(), png.string()}));
  g_unsetenv("TESSARY_SHARE_PROGRAM");
}

}  // namespace
