/*
 * Owns the stages and drives them only through the first one; each stage calls its successor
 * itself, so data and Finalize travel down the links set in PushLayer.
 */
#include "document/io/io_process.h"

#include <algorithm>
#include <cstring>

#include "foundation/handler_turn.h"

IOProcess::~IOProcess() {
    Clear();
}

IOLayerBase* IOProcess::PushLayer(std::unique_ptr<IOLayerBase> layer) {
    IOLayerBase* added = layer.get();
    if (!added) {
        return nullptr;
    }
    // Linking comes before push_back, while back() is still the predecessor; afterwards the new
    // stage would be linked to itself.
    if (!layers_.empty()) {
        layers_.back()->SetNext(added);
    }
    layers_.push_back(std::move(layer));
    added->SetMode(mode_);
    return added;
}

int IOProcess::Process(char* data, int length, bool& produced) {
    produced = false;
    if (layers_.empty()) {
        return 0;
    }
    if (length > 0) {
        processed_ += length;
    }
    IOLayerBase* first = layers_.front().get();
    int result = first->Process(data, length);
    // The result cannot tell whether anything was read: in a chain with a zlib stage behind the
    // file it is 0 even when all went well. The first stage's own output count can.
    produced = first->GetLastOutput() > 0;
    return result;
}

int IOProcess::Write(const char* data, int length) {
    if (layers_.empty()) {
        return 0;
    }
    if (length <= 0) {
        return layers_.front()->Process(const_cast<char*>(data), length);
    }
    // In pieces, a checkpoint after each: a large text would otherwise go
    // through deflate and the cipher in one run. In write mode no stage
    // changes its input; the results of a file stage add up.
    int result = 0;
    for (int at = 0; at < length;) {
        // 40000 bytes go down as 16384, 16384 and 7232.
        const int piece = std::min(kWritePiece, length - at);
        const int written = layers_.front()->Process(const_cast<char*>(data) + at, piece);
        processed_ += piece;
        at += piece;
        // The failed piece is already counted in processed_, and the sum of the earlier pieces is
        // given up for the negative result.
        if (written < 0) {
            return written;
        }
        result += written;
        handler_checkpoint();
    }
    return result;
}

int IOProcess::WriteString(const char* text) {
    if (!text || !*text) {
        return 0;
    }
    return Write(text, static_cast<int>(std::strlen(text)));
}

int IOProcess::WriteString(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    return Write(text.data(), static_cast<int>(text.size()));
}

int IOProcess::Finalize() {
    return layers_.empty() ? 0 : layers_.front()->Finalize();
}

void IOProcess::Clear() {
    // Stages hold plain pointers to their successors: unlink before deleting.
    for (auto& layer : layers_) {
        layer->SetNext(nullptr);
    }
    layers_.clear();
}

IOLayerBase* IOProcess::GetLayer(int index) const {
    if (index < 0 || index >= GetLayerCount()) {
        return nullptr;
    }
    return layers_[static_cast<size_t>(index)].get();
}

bool IOProcess::HasFailed() const {
    for (const auto& layer : layers_) {
        if (layer->Failed()) {
            return true;
        }
    }
    return false;
}
