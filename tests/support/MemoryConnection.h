#pragma once
// Connections over bytes in memory, for readers that must give the same result however the bytes
// arrive: each receive hands out the next record (or the next piece of a fixed size), then the end of
// the stream. What the reader sends is kept for inspection.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/Message.h"

namespace grumvale::test {

// What crossed the wire: every send call in order, and the number of receive calls.
struct MemoryWire {
    std::vector<std::string> sends;
    std::size_t receives = 0;
    std::size_t bytes_received = 0;
    bool closed = false;
};

class MemoryTransport : public Transport {
public:
    // Hands out the records one per receive (a record larger than the receive buffer over several).
    MemoryTransport(std::vector<std::string> records, std::shared_ptr<MemoryWire> wire);
    // Hands out the input in pieces of piece_size bytes (0: all at once), without copying it.
    MemoryTransport(std::shared_ptr<const std::string> input, std::size_t piece_size, std::shared_ptr<MemoryWire> wire);

    std::size_t receive(char* buf, std::size_t capacity) override;
    void send(std::string_view bytes) override;
    void close() noexcept override;

private:
    std::vector<std::shared_ptr<const std::string>> records_;
    std::size_t record_ = 0;
    std::size_t offset_ = 0;
    std::size_t piece_size_ = 0;
    std::shared_ptr<MemoryWire> wire_;
};

// A connection whose receives give the input in pieces of piece_size bytes (0: whole).
std::unique_ptr<BufferedConnection> memory_connection(std::string input, std::size_t piece_size = 0,
                                                             std::shared_ptr<MemoryWire> wire = nullptr);
std::unique_ptr<BufferedConnection> memory_connection(std::shared_ptr<const std::string> input,
                                                             std::size_t piece_size,
                                                             std::shared_ptr<MemoryWire> wire = nullptr);
// A connection whose receives give exactly these records, one each.
std::unique_ptr<BufferedConnection> record_connection(std::vector<std::string> records,
                                                             std::shared_ptr<MemoryWire> wire = nullptr);

}  // namespace grumvale::test
