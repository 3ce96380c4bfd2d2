// Binary commands of single models (probe parameters, raw long-payload frames, sub-command families),
// looked up before the commands a test programs. Each model's commands live in a file of their own.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <cstdint>
#include <string_view>

namespace wzsim
{

// A model's handler: true when it answered the frame (command and its data bytes).
using ModelBinaryHandler = bool (*)(CInstrument& instrument, uint8_t command, std::string_view data);

// Offers a frame to the instrument's model; true when the model answered it itself.
bool AnswerOwnBinary(CInstrument& instrument, uint8_t command, std::string_view data);

// The models' handlers (Durovan3Sim.cpp, BinaryFamilySim.cpp, SanveroMcSim.cpp).
bool AnswerDurovan3Binary(CInstrument& instrument, uint8_t command, std::string_view data);
bool AnswerBinaryFamily(CInstrument& instrument, uint8_t command, std::string_view data);
bool AnswerSanveroMc(CInstrument& instrument, uint8_t command, std::string_view data);

// Little-endian bytes of value.
std::string LeBytes(uint32_t value, int count);

} // namespace wzsim
