// The board's physical figures: one place for each, set from the board file or by a model.
#include <gtest/gtest.h>

#include "sim/boards/board_file.h"
#include "sim/boards/json_reader.h"
#include "sim/core/plant.h"

namespace {

// rail.atx12v: a rail no simulated device drives, so the board file's value stands.
TEST(Plant, BoardFileGivesStartValuesAndModelsShareThem) {
  // Without the thermal model, which would drive the CPU temperature and the fans.
  auto board = sim::buildBoard({{"plant", {{"rail.atx12v", 12100}, {"temperature.cpu", 41.5}}},
                                {"superIo", {{"thermalModel", false}}}});
  sim::Plant& plant = sim::PlantOf(*board);
  EXPECT_EQ(&plant, &sim::PlantOf(*board));  // every model finds the same figures
  EXPECT_DOUBLE_EQ(plant.get("rail.atx12v", 0), 12100);
  EXPECT_DOUBLE_EQ(plant.get("temperature.cpu", 0), 41.5);
  EXPECT_FALSE(plant.has("fan.cpu"));
  EXPECT_DOUBLE_EQ(plant.get("fan.cpu", 900), 900);
  plant.set("rail.atx12v", 11900);
  EXPECT_DOUBLE_EQ(sim::PlantOf(*board).get("rail.atx12v", 0), 11900);
}

TEST(Plant, AFigureMustBeANumber) {
  try {
    sim::buildBoard({{"plant", {{"rail.vcore", "high"}}}});
    FAIL() << "a text figure was taken";
  } catch (const sim::BoardFileError& error) {
    EXPECT_NE(std::string(error.what()).find("plant.rail.vcore"), std::string::npos);
  }
}

TEST(VirtualClock, FineStepsAddUpToMilliseconds) {
  auto board = sim::buildBoard(nlohmann::json::object());
  for (int i = 0; i < 1500; ++i) board->advanceNs(sim::Board::kNsPerUs);
  EXPECT_EQ(board->nowNs(), 1500u * sim::Board::kNsPerUs);
  EXPECT_EQ(board->nowMs(), 1u);
  board->sleep(2);
  EXPECT_EQ(board->nowMs(), 3u);
  EXPECT_EQ(board->nowNs(), 3500u * sim::Board::kNsPerUs);
}

}  // namespace
