#pragma once

#include <cstddef>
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

  // How many copies of one post run at once. They all create their files in the package's one
  // "Files" folder, and the kernel takes that folder's lock for every file created in it.
  // Creating and writing files of 4 KiB into one folder and nothing else, the knee is two
  // threads (wall seconds, processor seconds; median of three rounds):
  //
  //   threads          1            2            3            4            8
  //   ext4  10,000     0.28  0.28   0.24  0.46   0.24  0.71   0.25  0.91   0.26  1.25
  //   ext4 100,000     3.25  3.24   2.92  5.77   2.92  8.49   3.03 10.30   3.17 12.38
  //   tmpfs 10,000     0.11  0.10   0.06  0.12   0.06  0.17   0.06  0.21   0.06  0.29
  //   tmpfs 100,000    1.09  1.09   0.63  1.26   0.56  1.67   0.54  2.12   0.59  3.24
  //
  // A post's copy does more outside that lock (the source is opened and checked before and
  // after, the log line written), which a wider pace overlaps. tessary-share --note of the same
  // files on ext4, against eight threads copying them in the kernel (floor): two copies at once
  // took 0.27 s (floor 0.21 s) for 10,000 and 3.4 s (2.6 s) for 100,000; four took 0.22-0.25 s
  // (0.22-0.24 s) and 2.4-2.9 s (2.3-2.6 s), for 0.6-0.8 and 7-8 s of processor time where the
  // floor spent 1.5 and 17-19 s. Eight spent twice the processor time for no gain.
  static constexpr std::size_t kCopyWidth = 4;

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
