// The send command: offer, rendezvous, proposal, then the files.
#include "cmd/sender.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "cmd/rendezvous.h"
#include "cmd/session_guard.h"
#include "cmd/spinner.h"
#include "conn/session.h"
#include "sender/sender.h"
#include "utils/file_info.h"
#include "utils/log.h"
#include "utils/queue.h"
#include "utils/task.h"

namespace tarnix::cmd {

namespace {

// The offer blob travels from the setup task to the command through this:
// one value, or nothing when the setup failed.
using OfferHandOff = BoundedQueue<std::optional<std::string>>;

// A text that a spinner's action may still write after the command has read it.
class TextSlot {
 public:
  // Guarded by mu_ because the spinner's action may call Set on its own task while, after a
  // ctrl+c, the command is already calling Get.
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Each path pushes exactly one value, nullopt on failure, so the spinner's Pop gets something even
// when setup fails; one value fits the handoff's capacity of one.
void StartSetupTask(std::shared_ptr<sender::Sender> sender, std::shared_ptr<OfferHandOff> offer) {
  Go([sender, offer] {
    Result<std::string> blob = sender->SetupSenderConn();
    if (!blob) {
      LOG_ERROR("{}", blob.error());
      (void)offer->TryPush(std::nullopt);
      return;
    }
    (void)offer->TryPush(std::move(*blob));
  });
}

}  // namespace

Error startSender(const std::vector<std::string>& paths) {
  std::shared_ptr<conn::Session> session = conn::New();
  auto sender = std::make_shared<sender::Sender>(session);
  SessionGuard guard(session);

  auto handoff = std::make_shared<OfferHandOff>(1);
  // Connection setup starts before the paths are parsed so the two overlap; if parsing fails, the
  // guard cancels the session on return.
  StartSetupTask(sender, handoff);

  Result<std::vector<FileTransfer>> parsed = ParseFiles(paths);
  if (!parsed) return parsed.error();
  auto files = std::make_shared<const std::vector<FileTransfer>>(std::move(*parsed));

  auto offer = std::make_shared<TextSlot>();
  Error err = RunSpinner("Creating offer", [handoff, offer] {
    std::optional<std::string> blob;
    (void)handoff->Pop(blob, std::stop_token());
    offer->Set(blob.value_or(""));
  });
  if (err) return err;
  std::string offer_text = offer->Get();
  // Empty both when setup failed and when ctrl+c ended the spinner before Set ran.
  if (offer_text.empty()) return Error("failed to create offer");

  Result<std::string> answer = senderExchangeSDP(offer_text);
  if (!answer) return answer.error();

  auto accepted = std::make_shared<std::atomic<bool>>(false);
  err = RunSpinner("Waiting for receiver to accept transfer",
                   [sender, files, answer = *answer, accepted] {
                     // ProposeTransfer returning no error counts as acceptance; if the spinner is
                     // interrupted first, accepted stays false and the command reports a
                     // rejection.
                     accepted->store(!sender->ProposeTransfer(*files, answer));
                   });
  if (err) return err;
  if (!accepted->load()) return Error("transfer rejected");

  Result<sender::FilesOffsets> offsets = sender->GetFilesOffset();
  if (!offsets) return offsets.error();
  return sender->SendFiles(*files, *offsets);
}

}  // namespace tarnix::cmd
