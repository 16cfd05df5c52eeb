#include "document/io/io_process.h"

#include <cstring>

IOProcess::~IOProcess() {
    Clear();
}

IOLayerBase* IOProcess::PushLayer(std::unique_ptr<IOLayerBase> layer) {
    IOLayerBase* added = layer.get();
    if (!added) {
        return nullptr;
    }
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
    produced = first->GetLastOutput() > 0;
    return result;
}

int IOProcess::Write(const char* data, int length) {
    if (layers_.empty()) {
        return 0;
    }
    if (length > 0) {
        processed_ += length;
    }
    // In write mode no stage changes its input.
    return layers_.front()->Process(const_cast<char*>(data), length);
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
