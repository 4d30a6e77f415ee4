#pragma once
// Modbus points (what a bound variable reads), decoding their registers, and
// grouping them into as few read requests as the protocol allows.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::sources::modbus {

enum class Table { Coil, DiscreteInput, InputRegister, HoldingRegister };
enum class DataType { Bool, Int16, UInt16, Int32, UInt32, Float32, Int64, UInt64, Float64 };
// Where the bytes of a value wider than one register sit, naming the value's
// bytes A (most significant) onwards in the order they arrive: ABCD big-endian,
// CDAB words swapped, BADC bytes swapped within each word, DCBA little-endian.
enum class Order { ABCD, CDAB, BADC, DCBA };

constexpr int kMaxRegisters = 125;  // registers in one read request
constexpr int kMaxBits = 2000;      // coils or discrete inputs in one read request

struct Point {
    Table table = Table::HoldingRegister;
    std::uint16_t address = 0;  // 0-based, as on the wire
    DataType type = DataType::UInt16;
    Order order = Order::ABCD;
    int bit = -1;  // a bit of a register (0: least significant); -1: the whole value
    double scale = 1.0;
    double offset = 0.0;
    unsigned pollMs = 1000;
};

inline bool IsBitTable(Table table) { return table == Table::Coil || table == Table::DiscreteInput; }

// Registers (or bits) the point spans.
int Width(const Point& point);

// The point's value from its Width() registers as read, scaled: raw * scale +
// offset (a bool or a bit is 0 or 1, unscaled).
double DecodeRegisters(const Point& point, const std::uint16_t* registers);

// A read request: one table, consecutive addresses, and the points it serves.
struct Block {
    Table table = Table::HoldingRegister;
    std::uint16_t start = 0;
    int count = 0;
    std::vector<size_t> points;  // positions in the point list, by address
};

// Groups points of one table into blocks of at most maxCount addresses, in
// address order; a gap of at most maxGap unused addresses between two points
// is read through rather than split.
std::vector<Block> PlanBlocks(const std::vector<Point>& points, std::vector<size_t> members, int maxCount, int maxGap);

// A refused block in two, by its points (a block of one point is not split).
std::vector<Block> SplitBlock(const Block& block, const std::vector<Point>& points);

}  // namespace tarvo::sources::modbus
