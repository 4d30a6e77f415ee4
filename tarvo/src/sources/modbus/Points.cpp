/*
 * Turns Modbus register contents into scaled numbers and plans read requests. Registers gives a
 * data type's width, Assemble puts the 16-bit words of a multi-register value into one integer by
 * the point's Order, and DecodeRegisters reads that integer as the point's type before scaling it.
 * PlanBlocks sorts one table's points by address and merges neighbours into blocks within a size
 * and gap limit. SplitBlock halves a block by its points. Block::points holds indexes into the
 * same point list that the planners and the decoder receive.
 */
#include "sources/modbus/Points.h"

#include <algorithm>
#include <cstring>

namespace tarvo::sources::modbus {

namespace {

// Registers a value of the type spans; bit tables are one address per point regardless of type
// (see Width).
int Registers(DataType type) {
    switch (type) {
    case DataType::Bool:
    case DataType::Int16:
    case DataType::UInt16: return 1;
    case DataType::Int32:
    case DataType::UInt32:
    case DataType::Float32: return 2;
    case DataType::Int64:
    case DataType::UInt64:
    case DataType::Float64: return 4;
    }
    // Reached only for a value outside the enumerators, which is treated as one register.
    return 1;
}

// The value's bytes, most significant first, from registers in the given order.
std::uint64_t Assemble(const std::uint16_t* registers, int count, Order order) {
    // Each register goes high byte first, as on the wire; count is at most 4, so 8 bytes always
    // suffice.
    unsigned char wire[8];
    for (int i = 0; i < count; ++i) {
        wire[2 * i] = static_cast<unsigned char>(registers[i] >> 8);
        wire[2 * i + 1] = static_cast<unsigned char>(registers[i] & 0xFF);
    }
    const int bytes = 2 * count;
    unsigned char value[8];
    for (int i = 0; i < bytes; ++i) {
        const int word = i / 2, half = i % 2;
        switch (order) {
        case Order::ABCD: value[i] = wire[i]; break;
        // Words reversed, bytes kept: registers 0x3344, 0x1122 give wire 33 44 11 22, and value[0]
        // = wire[2] = 0x11, so the result is 0x11223344.
        case Order::CDAB: value[i] = wire[2 * (count - 1 - word) + half]; break;
        // Bytes swapped inside each word, words kept: registers 0x2211, 0x4433 give 0x11223344.
        case Order::BADC: value[i] = wire[2 * word + (1 - half)]; break;
        case Order::DCBA: value[i] = wire[bytes - 1 - i]; break;
        }
    }
    std::uint64_t result = 0;
    for (int i = 0; i < bytes; ++i) result = (result << 8) | value[i];
    return result;
}

}  // namespace

int Width(const Point& point) { return IsBitTable(point.table) ? 1 : Registers(point.type); }

double DecodeRegisters(const Point& point, const std::uint16_t* registers) {
    // A single bit is taken from the first register only, and scale and offset are not applied.
    if (point.bit >= 0) return (registers[0] >> point.bit) & 1u;
    if (point.type == DataType::Bool) return registers[0] != 0 ? 1 : 0;
    const std::uint64_t raw = Assemble(registers, Registers(point.type), point.order);
    double value = 0;
    switch (point.type) {
    case DataType::Bool: break;
    // The cast keeps the low bits and reads them as the type, so a raw 0xFFFE gives -2 as Int16
    // and 65534 as UInt16.
    case DataType::Int16: value = static_cast<std::int16_t>(raw); break;
    case DataType::UInt16: value = static_cast<std::uint16_t>(raw); break;
    case DataType::Int32: value = static_cast<std::int32_t>(raw); break;
    case DataType::UInt32: value = static_cast<std::uint32_t>(raw); break;
    case DataType::Int64: value = static_cast<double>(static_cast<std::int64_t>(raw)); break;
    case DataType::UInt64: value = static_cast<double>(raw); break;
    case DataType::Float32: {
        const auto bits = static_cast<std::uint32_t>(raw);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        value = f;
        break;
    }
    case DataType::Float64: std::memcpy(&value, &raw, sizeof value); break;
    }
    // For example raw 1234 with scale 0.1 and offset -40 gives 83.4.
    return value * point.scale + point.offset;
}

std::vector<Block> PlanBlocks(const std::vector<Point>& points, std::vector<size_t> members, int maxCount, int maxGap) {
    // members is a copy, so sorting leaves the caller's list alone; a stable sort keeps points at
    // the same address in their given order.
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return points[a].address < points[b].address; });
    std::vector<Block> blocks;
    for (size_t index : members) {
        const Point& p = points[index];
        const int begin = p.address, end = p.address + Width(p);
        if (!blocks.empty()) {
            Block& last = blocks.back();
            const int lastEnd = last.start + last.count;
            // A gap of begin - lastEnd up to maxGap is read through, and overlapping points give a
            // negative gap; e.g. a Float32 at 10 and a UInt16 at 14 with maxGap 2 merge into start
            // 10, count 5.
            if (begin - lastEnd <= maxGap && std::max(end, lastEnd) - last.start <= maxCount) {
                last.count = std::max(end, lastEnd) - last.start;
                last.points.push_back(index);
                continue;
            }
        }
        blocks.push_back(Block{p.table, static_cast<std::uint16_t>(begin), end - begin, {index}});
    }
    return blocks;
}

std::vector<Block> SplitBlock(const Block& block, const std::vector<Point>& points) {
    if (block.points.size() < 2) return {block};
    const size_t half = block.points.size() / 2;
    std::vector<Block> parts;
    for (const auto& range : {std::vector<size_t>(block.points.begin(), block.points.begin() + half),
                              std::vector<size_t>(block.points.begin() + half, block.points.end())}) {
        // 65536 is above any 16-bit address, so the first point always sets begin.
        int begin = 65536, end = 0;
        for (size_t index : range) {
            begin = std::min<int>(begin, points[index].address);
            end = std::max(end, points[index].address + Width(points[index]));
        }
        parts.push_back(Block{block.table, static_cast<std::uint16_t>(begin), end - begin, range});
    }
    return parts;
}

}  // namespace tarvo::sources::modbus
