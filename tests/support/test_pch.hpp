// Precompiled once and used by every test program: the core's header set (Boost.JSON and
// Asio among it), GoogleTest and GoogleMock.
#pragma once

#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>
