/*
 * Plays scripted bytes back through the transport interface, so a reader can be tested without a
 * socket. The factories wrap a transport in a BufferedConnection; its receive walks the records
 * with a record index and an offset, while receives, sends and the close are noted in a MemoryWire
 * shared with the caller, who can still read it once the connection is gone.
 */
#include "support/MemoryConnection.h"

#include <algorithm>
#include <cstring>

namespace grumvale::test {

MemoryTransport::MemoryTransport(std::vector<std::string> records, std::shared_ptr<MemoryWire> wire)
    : wire_(std::move(wire)) {
    for (auto& record : records) records_.push_back(std::make_shared<const std::string>(std::move(record)));
}

MemoryTransport::MemoryTransport(std::shared_ptr<const std::string> input, std::size_t piece_size,
                                 std::shared_ptr<MemoryWire> wire)
    : records_{std::move(input)}, piece_size_(piece_size), wire_(std::move(wire)) {}

std::size_t MemoryTransport::receive(char* buf, std::size_t capacity) {
    ++wire_->receives;
    // A loop, so that several empty records in a row are skipped too: returning 0 for one would
    // look like the end of the stream.
    while (record_ < records_.size() && offset_ >= records_[record_]->size()) {
        ++record_;
        offset_ = 0;
    }
    if (record_ >= records_.size()) return 0;
    const std::string& record = *records_[record_];
    std::size_t n = std::min(capacity, record.size() - offset_);
    // With piece size 2, the record "abc" comes out as 2 bytes, then 1, then 0 for the end. A
    // piece never spans two records.
    if (piece_size_ > 0) n = std::min(n, piece_size_);
    std::memcpy(buf, record.data() + offset_, n);
    offset_ += n;
    wire_->bytes_received += n;
    return n;
}

void MemoryTransport::send(std::string_view bytes) { wire_->sends.emplace_back(bytes); }

void MemoryTransport::close() noexcept { wire_->closed = true; }

std::unique_ptr<BufferedConnection> memory_connection(std::shared_ptr<const std::string> input,
                                                             std::size_t piece_size, std::shared_ptr<MemoryWire> wire) {
    // The transport dereferences the wire on every call, so a caller who passes none still needs
    // one.
    if (!wire) wire = std::make_shared<MemoryWire>();
    return std::make_unique<BufferedConnection>(
        std::make_unique<MemoryTransport>(std::move(input), piece_size, std::move(wire)));
}

std::unique_ptr<BufferedConnection> memory_connection(std::string input, std::size_t piece_size,
                                                             std::shared_ptr<MemoryWire> wire) {
    return memory_connection(std::make_shared<const std::string>(std::move(input)), piece_size, std::move(wire));
}

std::unique_ptr<BufferedConnection> record_connection(std::vector<std::string> records,
                                                             std::shared_ptr<MemoryWire> wire) {
    if (!wire) wire = std::make_shared<MemoryWire>();
    return std::make_unique<BufferedConnection>(std::make_unique<MemoryTransport>(std::move(records), std::move(wire)));
}

}  // namespace grumvale::test
