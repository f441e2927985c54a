#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessaryShareExtension/ComposeServiceViewController.h"
#include "TessaryShareExtension/PostOutcome.h"
#include "platform/Env.h"
#include "platform/ExtensionItem.h"
#include "platform/URL.h"
#include "platform/Workspace.h"

namespace tessary::extension {

// What the controller needs from the system. The host passes the real ones; tests pass fakes.
// Both must outlive every post, whose jobs may still run after the controller is gone.
struct ShareServices {
  platform::Env* env = &platform::Env::Default();
  std::shared_ptr<platform::Workspace> workspace;
  // Told how each post ended; may be empty.
  PostOutcomeHandler outcome = {};
};

// The share sheet's controller and the share pipeline. Lives in a shared_ptr: the pipeline's
// callbacks hold it weakly and do nothing once it is gone. All methods run on the main thread.
class ShareViewController : public ComposeServiceViewController,
                            public std::enable_shared_from_this<ShareViewController> {
 public:
  // The gettext domain of the sheet's texts.
  static constexpr const char* kTextDomain = "tessary-share";

  static std::shared_ptr<ShareViewController> create(ShareServices services);

  void viewDidLoad() override;
  bool isContentValid() override;
  void didSelectPost() override;
  void didSelectCancel() override;

  // The body of a post: makes the package, classifies the attachments, starts every load and
  // returns; the manifest and the opening follow once the loads have finished.
  void sendToTessary(const std::vector<platform::ExtensionItem>& items,
                     const std::optional<std::string>& note);

  // Hands the finished package to the main application, then completes the request.
  void openInApp(const platform::URL& packageURL);

  class PostRecord;
  class SlotLoads;

 private:
  explicit ShareViewController(ShareServices services) : services_(std::move(services)) {}
  // Tells the host how the post ended and completes the request.
  void finishPost();

  ShareServices services_;
  // What the current post has found out so far; shared with its jobs. Main thread.
  std::shared_ptr<PostRecord> post_;
};

}  // namespace tessary::extension
