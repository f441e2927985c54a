#include "host/TerminalSheet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/WriteAll.h"

namespace tessary::host {
namespace {

constexpr const char* kPrompt = "> ";
constexpr const char* kKeys =
    "Type a note for Tessary; blank lines are kept. Ctrl-D at the start of a line posts; "
    "Ctrl-C cancels.\n";

// Columns a printable UTF-8 string takes, near enough for aligning a table.
std::size_t columns(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

void pad(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  out.append(width > columns(text) ? width - columns(text) : 0, ' ');
}

// The pipe the SIGINT handler wakes the sheet through. It is made once and never closed: the
// handler may still be running on another thread while a sheet ends, and must never write to a
// descriptor that has been closed and perhaps reused.
std::atomic<int> interruptWriteFd{-1};
int interruptReadFd = -1;

void onInterrupt(int) {
  const int saved = errno;
  const int fd = interruptWriteFd.load();
  if (fd >= 0) {
    const char byte = 'c';
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Catches SIGINT for its lifetime and turns it into a readable byte on `readEnd()`. Not for two
// sheets at once.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    static const bool made = [] {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
      interruptReadFd = ends[0];
      interruptWriteFd = ends[1];
      return true;
    }();
    if (!made)
      return;
    // Interrupts that reached an earlier sheet after it had ended are not this sheet's.
    char stale[64];
    while (::read(interruptReadFd, stale, sizeof stale) > 0) {
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptCatcher() {
    if (installed_)
      ::sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  bool ok() const { return installed_; }
  int readEnd() const { return interruptReadFd; }

 private:
  bool installed_ = false;
  struct sigaction previous_ {};
};

}  // namespace

std::string renderComposeSheet(const std::string& title, const std::vector<ItemPreview>& items) {
  std::string out;
  const std::string heading = "== " + printable(title) + " ==";
  out += "\n" + heading + "\n";

  std::size_t nameWidth = 0, kindWidth = 0;
  for (const auto& item : items) {
    for (const auto& attachment : item.attachments) {
      nameWidth = std::max(nameWidth, columns(attachment.name));
      kindWidth = std::max(kindWidth, columns(attachment.kind));
    }
  }
  nameWidth = std::min<std::size_t>(nameWidth, 40);

  const bool headers = items.size() > 1 || std::any_of(items.begin(), items.end(),
                                                       [](auto& i) { return i.title.has_value(); });
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (headers) {
      out += "\nItem " + std::to_string(i + 1);
      if (item.title)
        out += ": \"" + printable(*item.title) + "\"";
      out += "\n";
    } else {
      out += "\n";
    }
    for (const auto& attachment : item.attachments) {
      out += "  ";
      pad(out, attachment.name, nameWidth);
      out += "  ";
      pad(out, attachment.kind, kindWidth);
      if (attachment.size) {
        out += "  " + formatSize(*attachment.size);
      }
      if (attachment.fate == AttachmentPreview::Fate::ignored)
        out += "  (not shared: " + attachment.reason + ")";
      out.erase(out.find_last_not_of(' ') + 1);
      out += "\n";
    }
  }
  out += "\n";
  out += kKeys;
  out += kPrompt;
  return out;
}

SheetResult runComposeSheet(int input, int output, const std::string& title,
                            const std::vector<ItemPreview>& items) {
  InterruptCatcher interrupts;
  platform::writeAll(output, renderComposeSheet(title, items));

  // Every byte as typed: blank lines are part of a note (a pasted one has them), so only the end
  // of input, Ctrl-D at the start of a line, posts.
  std::string note;
  auto finish = [&](bool posted, std::string_view message) {
    platform::writeAll(output, message);
    return SheetResult{posted, posted ? std::move(note) : std::string()};
  };

  char buffer[4096];
  while (true) {
    pollfd watched[2] = {{input, POLLIN, 0}, {interrupts.readEnd(), POLLIN, 0}};
    const nfds_t count = interrupts.ok() ? 2 : 1;
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR)
        continue;
      return finish(false, "\nCancelled.\n");
    }
    if (count == 2 && (watched[1].revents & POLLIN))
      return finish(false, "\nCancelled.\n");
    if (watched[0].revents == 0)
      continue;

    const ssize_t got = ::read(input, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return finish(false, "\nCancelled: cannot read the terminal.\n");
    }
    if (got == 0)
      return finish(true, note.empty() || note.back() == '\n' ? "Posting.\n" : "\nPosting.\n");
    for (ssize_t i = 0; i < got; ++i) {
      note += buffer[i];
      if (buffer[i] == '\n')
        platform::writeAll(output, kPrompt);
    }
  }
}

SheetResult TerminalComposeSheet::run(const std::string& title,
                                      const std::vector<ItemPreview>& items) {
  SheetResult result = runComposeSheet(input_, output_, title, items);
  ::tcflush(input_, TCIFLUSH);
  return result;
}

void TerminalComposeSheet::close() {
  ::tcflush(input_, TCIFLUSH);
}

}  // namespace tessary::host
