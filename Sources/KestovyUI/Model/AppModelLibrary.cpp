// Library operations: selection lives with the preview; here delete, title, import,
// reveal and the dictionary.
#include "KestovyUI/Model/AppModel.hpp"

#include "Host/Log/Logger.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/AppModelLog.hpp"

#include <algorithm>
#include <utility>

namespace kestovy {

// Uses the same gates as canExport, with no artifact check. Any running operation on the session,
// or any capture, refuses deletion.
bool AppModel::canDelete(const Recording& recording) const {
    const std::string& id = recording.sessionID;
    if (isCaptureActive() || activeSessionID_ == id) {
        return false;
    }
    for (const RecordingOperationKind kind :
         {RecordingOperationKind::transcribing, RecordingOperationKind::summarizing, RecordingOperationKind::proofreading,
          RecordingOperationKind::diarizing, RecordingOperationKind::exporting}) {
        if (operations_.isBusy(kind, id)) {
            return false;
        }
    }
    return true;
}

// Tested in a fixed order. Proofreading and diarizing, which canDelete also refuses, reach the
// final generic message.
std::string AppModel::deleteBlockedMessage(const Recording& recording) const {
    const std::string& id = recording.sessionID;
    if (isCaptureActive() || activeSessionID_ == id) {
        return "Stop recording before deleting";
    }
    if (operations_.isBusy(RecordingOperationKind::transcribing, id)) {
        return "Wait for transcription before deleting";
    }
    if (operations_.isBusy(RecordingOperationKind::summarizing, id)) {
        return "Wait for summary before deleting";
    }
    if (operations_.isBusy(RecordingOperationKind::exporting, id)) {
        return "Wait for export before deleting";
    }
    return "Recording cannot be deleted right now";
}

// Requests a stop for any in-flight preview load and advances the preview generation. The shown
// transcript and the preview are moved out with std::exchange, and their old values go to
// releaseOnWorker. A change is published only when the preview was not already empty, so an
// already empty preview causes no redraw.
void AppModel::clearContentPreview() {
    contentPreviewStop_.request_stop();
    ++contentPreviewGeneration_;
    releaseOnWorker(std::exchange(shownTranscript_, nullptr));
    releaseEditTextUnlessFor(std::nullopt);
    if (!(selectedContentPreview_ == RecordingContentPreview::empty)) {
        releaseOnWorker(std::exchange(selectedContentPreview_, RecordingContentPreview::empty));
        changes_.markChanged();
    }
}

// The worker reports success by returning true. A failure arrives only as an exception in
// outcome.error. The list is reloaded in both cases.
void AppModel::deleteRecording(const std::string& sessionID) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr) {
        return;
    }
    if (!canDelete(*recording)) {
        setStatusMessage(deleteBlockedMessage(*recording));
        return;
    }
    runTask<bool>(
        [store = store_, sessionID](std::stop_token) {
            store->deleteSession(sessionID);
            return true;
        },
        [sessionID](AppModel& self, Outcome<bool> outcome) {
            if (outcome.value) {
                // A deleted selection must not stay selected, so both the selection and its
                // preview are cleared.
                if (self.selectedSessionID_ == sessionID) {
                    self.setSelectedSessionID(std::nullopt);
                    self.clearContentPreview();
                }
                self.operations_.removeStatus(sessionID);
                self.setStatusMessage("Deleted");
            } else {
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
            }
            self.reloadRecordings();
        });
}

// Returns without publishing when the session is not listed or the stored value is already equal.
// Otherwise the list is copy-on-write: the copy gets the replacement at the found index, for
// example 2 for the third entry, and the new list becomes the published one.
void AppModel::replaceRecording(const Recording& recording) {
    const auto found = std::find_if(recordings_->begin(), recordings_->end(),
                                    [&](const Recording& listed) { return listed.sessionID == recording.sessionID; });
    if (found == recordings_->end() || *found == recording) {
        return;
    }
    // A new list: views may still hold the one published.
    auto list = std::make_shared<RecordingList>(*recordings_);
    list->replace(static_cast<std::size_t>(found - recordings_->begin()), recording);
    recordings_ = std::move(list);
    changes_.markChanged();
}

// The title is normalized once, before the worker starts. The same value is written to both
// customTitle and title. A normalized value of nullopt counts as "cleared", which selects the
// message about returning to the AI-generated title.
void AppModel::setRecordingCustomTitle(const std::string& sessionID, const std::optional<std::string>& title) {
    if (findRecording(sessionID) == nullptr) {
        return;
    }
    const std::optional<std::string> normalized = Recording::normalizedTitle(title);
    runTask<Recording>(
        [store = store_, sessionID, normalized, now = now()](std::stop_token) {
            return store->update(sessionID, now, [&](Recording& record) {
                record.customTitle = normalized;
                record.title = normalized;
            });
        },
        [cleared = !normalized](AppModel& self, Outcome<Recording> outcome) {
            // On failure the list is reloaded from the store instead of being patched.
            if (!outcome.value) {
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
                self.reloadRecordings();
                return;
            }
            self.replaceRecording(*outcome.value);
            self.setStatusMessage(cleared ? "タイトルをAI生成に戻しました" : "タイトルを更新しました");
        });
}

// The default title is the source file name without its extension. For example, "/a/meeting.wav"
// gives "meeting", and an empty stem gives nullopt. The import and the transcode run in one worker
// task, in that order. The transcode always receives the session the import has just created.
void AppModel::importAudio(const std::filesystem::path& sourceURL, RecordingArtifactChannel channel) {
    if (!canImportAudio()) {
        setStatusMessage("Stop recording before importing");
        return;
    }
    assign(isImportingAudio_, true);
    assign(audioImportFailure_, {});
    setStatusMessage("Importing audio");
    std::string stem = sourceURL.filename().replace_extension().string();
    std::optional<std::string> title = stem.empty() ? std::nullopt : std::optional<std::string>(std::move(stem));
    runTask<std::string>(
        [store = store_, import = importAudio_, transcode = transcodeSessionAudioToALAC_, clock = &clock_, sourceURL,
         channel, title](std::stop_token) {
            const Recording recording = import(*store, sourceURL, channel, title, clock->now());
            try {
                transcode(*store, recording.sessionID, clock->now());
            } catch (const std::exception& error) {
                // The imported WAV stays the session's track: not a failure of the import.
                appModelLog().error("Audio transcode after import failed for %{public}s: %{public}s. Keeping source audio.",
                                    {recording.sessionID, error.what()});
            }
            return recording.sessionID;
        },
        [sourceURL](AppModel& self, Outcome<std::string> outcome) {
            // The importing flag is reset on both paths before anything else.
            self.assign(self.isImportingAudio_, false);
            if (outcome.value) {
                self.setSelectedSessionID(*outcome.value);
                self.setStatusMessage("Imported audio");
            } else {
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
                // The counter gives each failure a distinct number, so a repeated failure with the
                // same message is still a new value.
                self.assign(self.audioImportFailure_,
                            std::optional<AudioImportFailure>({++self.audioImportFailures_,
                                                               audioImportFailureMessage(sourceURL, outcome.error)}));
            }
            self.reloadRecordings();
        });
}

// A viewer exception is caught inside the worker and stored with the folder, so the completion can
// still report where the folder is. If sessionDirectory itself throws, the error comes from
// outcome.error and the folder stays empty. The failed callback is optional and is called only
// when there is an error.
void AppModel::revealRecording(const std::string& sessionID, std::function<void(const RevealFailure&)> failed) {
    // The folder is kept beside a viewer's failure: the window names where it is.
    struct Attempt {
        std::filesystem::path folder;
        std::exception_ptr failure;
    };
    runTask<Attempt>(
        [store = store_, viewer = fileViewer_, sessionID](std::stop_token) {
            Attempt attempt{store->sessionDirectory(sessionID), nullptr};
            try {
                viewer->revealItem(attempt.folder);
            } catch (...) {
                attempt.failure = std::current_exception();
            }
            return attempt;
        },
        [failed = std::move(failed)](AppModel& self, Outcome<Attempt> outcome) {
            const std::exception_ptr error = outcome.value ? outcome.value->failure : outcome.error;
            if (!error) return;
            RevealFailure failure;
            if (outcome.value) failure.folder = outcome.value->folder;
            failure.description = RecordingOperationBookkeeping::failureDescription(error);
            self.setStatusMessage(failure.description);
            if (failed) failed(failure);
        });
}

// Only a failure is reported. Success changes no state.
void AppModel::revealRecordingsFolder() {
    runTask<bool>(
        [store = store_, viewer = fileViewer_](std::stop_token) {
            viewer->openFolder(store->recordingsDirectory());
            return true;
        },
        [](AppModel& self, Outcome<bool> outcome) {
            if (!outcome.value) {
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
            }
        });
}

// MARK: Dictionary

void AppModel::loadTranscriptionDictionary(std::function<void(AppModel&)> then) {
    // On failure the entries become empty rather than keeping the old list. The optional then
    // callback runs after both success and failure.
    runTask<std::vector<TranscriptionDictionaryEntry>>(
        [dictionary = transcriptionDictionaryStore_](std::stop_token) { return dictionary->load().entries; },
        [then = std::move(then)](AppModel& self, Outcome<std::vector<TranscriptionDictionaryEntry>> outcome) {
            if (outcome.value) {
                self.assign(self.transcriptionDictionaryEntries_, std::move(*outcome.value));
            } else {
                self.assign(self.transcriptionDictionaryEntries_, {});
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
            }
            if (then) {
                then(self);
            }
        });
}

// The dictionary is loaded first, and the recordings are reloaded only after its completion has
// run.
void AppModel::reload() {
    loadTranscriptionDictionary([](AppModel& self) { self.reloadRecordings(); });
}

void AppModel::reloadTranscriptionDictionary() { loadTranscriptionDictionary(); }

// The count is read before the entries are moved out. The first "{n}" in the success text is
// replaced with it, so 12 entries give "辞書を書き出しました（12件）". On failure the prefix is prepended to
// the error description. When reloadOnFailure is set, the entries are reloaded from the store.
void AppModel::applyDictionaryChange(Outcome<TranscriptionDictionaryDocument> outcome, const std::string& success,
                                     const std::string& failurePrefix, bool reloadOnFailure) {
    if (outcome.value) {
        const std::size_t count = outcome.value->entries.size();
        assign(transcriptionDictionaryEntries_, std::move(outcome.value->entries));
        std::string message = success;
        if (const auto mark = message.find("{n}"); mark != std::string::npos) {
            message.replace(mark, 3, std::to_string(count));
        }
        setStatusMessage(std::move(message));
        return;
    }
    setStatusMessage(failurePrefix + RecordingOperationBookkeeping::failureDescription(outcome.error));
    if (reloadOnFailure) {
        loadTranscriptionDictionary();
    }
}

// stored is read before outcome is moved into applyDictionaryChange. The optional done callback
// therefore learns whether the store accepted the entry. The failure prefix is empty, so only the
// error description is shown.
void AppModel::upsertTranscriptionDictionaryEntry(TranscriptionDictionaryEntry entry, DictionaryChangeCompletion done) {
    runTask<TranscriptionDictionaryDocument>(
        [dictionary = transcriptionDictionaryStore_, entry = std::move(entry), now = now()](std::stop_token) mutable {
            return dictionary->upsert(std::move(entry), now);
        },
        [done = std::move(done)](AppModel& self, Outcome<TranscriptionDictionaryDocument> outcome) {
            const bool stored = outcome.value.has_value();
            self.applyDictionaryChange(std::move(outcome), "辞書を更新しました", "", true);
            if (done) done(stored);
        });
}

// Same flow as the upsert, with the store removing the entry by its ID.
void AppModel::deleteTranscriptionDictionaryEntry(const std::string& id, DictionaryChangeCompletion done) {
    runTask<TranscriptionDictionaryDocument>(
        [dictionary = transcriptionDictionaryStore_, id, now = now()](std::stop_token) { return dictionary->remove(id, now); },
        [done = std::move(done)](AppModel& self, Outcome<TranscriptionDictionaryDocument> outcome) {
            const bool stored = outcome.value.has_value();
            self.applyDictionaryChange(std::move(outcome), "辞書を更新しました", "", true);
            if (done) done(stored);
        });
}

void AppModel::exportTranscriptionDictionary(const std::filesystem::path& destinationURL) {
    setStatusMessage("辞書を書き出しています");
    runTask<TranscriptionDictionaryDocument>(
        [dictionary = transcriptionDictionaryStore_, destinationURL, now = now()](std::stop_token) {
            return dictionary->exportDocument(destinationURL, now);
        },
        [](AppModel& self, Outcome<TranscriptionDictionaryDocument> outcome) {
            // Export passes false, so a failed export keeps the entries currently shown.
            self.applyDictionaryChange(std::move(outcome), "辞書を書き出しました（{n}件）", "辞書を書き出せませんでした: ", false);
        });
}

void AppModel::importTranscriptionDictionary(const std::filesystem::path& sourceURL,
                                             TranscriptionDictionaryImportStrategy strategy) {
    setStatusMessage("辞書を読み込んでいます");
    runTask<TranscriptionDictionaryDocument>(
        [dictionary = transcriptionDictionaryStore_, sourceURL, strategy, now = now()](std::stop_token) {
            return dictionary->importDocument(sourceURL, strategy, now);
        },
        [](AppModel& self, Outcome<TranscriptionDictionaryDocument> outcome) {
            self.applyDictionaryChange(std::move(outcome), "辞書を読み込みました（{n}件）", "辞書を読み込めませんでした: ", true);
        });
}

}  // namespace kestovy
