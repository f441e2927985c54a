#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ExtensionContext.h"

namespace tessary::extension {

// Our stand-in for the system's compose sheet: the state a sheet has (its title, the character
// counter, the text the user typed, the request it serves) and the four hooks a host calls on the
// main thread. The host shows the sheet; subclasses customise the hooks.
class ComposeServiceViewController {
 public:
  virtual ~ComposeServiceViewController() = default;

  // Called once, after the sheet is set up.
  virtual void viewDidLoad() {}
  // Called whenever the sheet re-validates its content; false disables Post.
  virtual bool isContentValid() { return true; }
  // Called when the user presses Post or Cancel.
  virtual void didSelectPost() {}
  virtual void didSelectCancel() {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  // The number the sheet shows as characters remaining; none hides the counter.
  const std::optional<long>& charactersRemaining() const { return charactersRemaining_; }
  void setCharactersRemaining(std::optional<long> remaining) { charactersRemaining_ = remaining; }

  // The text the user typed, or none.
  const std::optional<std::string>& contentText() const { return contentText_; }
  void setContentText(std::optional<std::string> text) { contentText_ = std::move(text); }

  // The request this sheet serves, or none.
  platform::ExtensionContext* extensionContext() const { return extensionContext_.get(); }
  void setExtensionContext(std::shared_ptr<platform::ExtensionContext> context) {
    extensionContext_ = std::move(context);
  }

 private:
  std::string title_;
  std::optional<long> charactersRemaining_;
  std::optional<std::string> contentText_;
  std::shared_ptr<platform::ExtensionContext> extensionContext_;
};

}  // namespace tessary::extension
