// SHA-256 for comparing images with the hashes the fixture files give.
#pragma once

#include <cstdint>
#include <span>
#include <string>

std::string sha256_hex(std::span<const uint8_t> bytes);
