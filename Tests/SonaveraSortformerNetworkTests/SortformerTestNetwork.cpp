/*
 * Writes a Sortformer test bundle whose model.pt is a small TorchScript network that labels
 * speakers from mel band averages rather than learned weights, so tests can predict its output.
 * The script holds uppercase placeholder words that are swapped for numeric settings, and an EDIT
 * line that is swapped for caller-supplied statements, before it is written into the bundle.
 */
#include "SonaveraStreamingDiarizerTests/SortformerTestModels.hpp"

#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"

namespace sonavera::test {

namespace {

// Replaces every occurrence of key with the decimal value, searching again from the front each
// time. This ends because the inserted digits never form a key. Matching is case-sensitive, so
// lowercase names such as low are untouched.
std::string replaced(std::string text, const std::string& key, int value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), std::to_string(value));
    }
    return text;
}

// With n = 20 input frames, counts are 8, 8, 4, 0… and frames = 3. Each group of up to 8 frames is
// averaged into one 128-wide row, then padded to 512 columns. Output row r reads cache row r while
// r < c, then fifo row r − c at offset CACHE, then chunk rows at CACHE + FIFO. Rows from c + q +
// frames onward are zeroed.
const char* networkSource = R"(
def rule(self, emb):
    mel = emb[:, 0:128]
    low = mel[:, 0:LOW].mean(dim=1)
    middle = mel[:, LOW:MIDDLE].mean(dim=1)
    top = mel[:, MIDDLE:128].mean(dim=1)
    loudest = torch.max(torch.max(low, middle), top)
    speech = loudest > SPEECH
    slot0 = speech & (low > LOWLEVEL)
    slot1 = speech & (~slot0) & (middle >= top)
    slot2 = speech & (~slot0) & (middle < top)
    zero = torch.zeros_like(low)
    onehot = torch.stack([slot0.float(), slot1.float(), slot2.float(), zero], dim=1)
    return onehot * 0.9 + 0.02

def forward(self, chunk, chunk_lengths, spkcache, spkcache_lengths, fifo, fifo_lengths):
    # Fixed shapes throughout; the variable lengths only pick rows.
    n = chunk_lengths[0].long()
    counts = torch.clamp(n - torch.arange(CHUNK) * 8, 0, 8)
    emb128 = chunk[0].reshape(CHUNK, 8, 128).sum(dim=1) / torch.clamp(counts, min=1).float().unsqueeze(1)
    valid = (counts > 0).float().unsqueeze(1)
    emb = torch.cat([emb128 * valid, torch.zeros(CHUNK, 384)], dim=1)
    frames = (n + 7) // 8
    c = spkcache_lengths[0].long()
    q = fifo_lengths[0].long()
    every = self.rule(torch.cat([spkcache[0], fifo[0], emb], dim=0))
    r = torch.arange(ROWS)
    source = torch.where(r < c, r, torch.where(r < c + q, r - c + CACHE, r - c - q + CACHE + FIFO))
    source = torch.clamp(source, 0, ROWS - 1)
    preds = every.index_select(0, source) * (r < c + q + frames).float().unsqueeze(1)
    preds = preds.unsqueeze(0)
    lengths = frames.reshape(1).int()
    embs = emb.unsqueeze(0)
EDIT
    return preds, lengths, embs
)";

}  // namespace

void writeSortformerNetwork(const std::filesystem::path& bundle, const SortformerConfig& config,
                            const SortformerBundleOptions& options) {
    // The network's tensors are tiny: more inference threads only add hand-offs, which
    // cost tens of milliseconds per run on a busy machine.
    host::ml::setInferenceThreadCount(1);
    writeSortformerBundle(bundle, config, options);
    std::string source = networkSource;
    source = replaced(source, "MIDDLE", middleEnd);
    source = replaced(source, "LOWLEVEL", static_cast<int>(lowLevel));
    // LOWLEVEL is replaced first because LOW is its prefix; the other order would leave a number
    // followed by LEVEL.
    source = replaced(source, "LOW", lowEnd);
    source = replaced(source, "SPEECH", static_cast<int>(speechLevel));
    source = replaced(source, "ROWS", predictionRows(config));
    source = replaced(source, "CACHE", config.spkcacheLen);
    source = replaced(source, "FIFO", config.fifoLen);
    source = replaced(source, "CHUNK", maxChunkFrames(config));
    std::string edit;
    // Indents each newline-separated line of outputEdit by four spaces so it lands inside forward.
    // An empty edit yields nothing, which simply removes the EDIT line.
    for (std::size_t at = 0, end; at < options.outputEdit.size(); at = end + 1) {
        end = options.outputEdit.find('\n', at);
        if (end == std::string::npos) end = options.outputEdit.size();
        edit += "    " + options.outputEdit.substr(at, end - at) + "\n";
    }
    source.replace(source.find("EDIT\n"), 5, edit);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
}

}  // namespace sonavera::test
