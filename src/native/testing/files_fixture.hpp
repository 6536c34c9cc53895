// A mixed-case installation, save directory and replacement root in a
// temporary directory, named to the path layer through GAME_PC_DIR,
// TARN_SAVE_DIR and TARN_ASSETS. A run_child child adopts its parent's tree
// instead of making one.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "guest_world.hpp"
#include "ziz_testing/child.hpp"

namespace ziz::host {

struct FileTree {
  std::string base, game, saves, assets;
  bool owner = false;

  FileTree() {
    const char* adopted = std::getenv("ZIZ_FILE_TREE");
    if (ziz::testing::in_child() && adopted) {
      name(adopted);
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "ziz-files-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      name(tmpl);
      owner = true;
      file(game + "/DATA/Sounds/Hit.wav", "hit!");
      std::filesystem::create_directories(game + "/Saves");
      file(saves + "/Saves/slot0.sav", "slot0");
      std::filesystem::create_directories(assets);
      setenv("ZIZ_FILE_TREE", base.c_str(), 1);
      setenv("GAME_PC_DIR", game.c_str(), 1);
      setenv("TARN_SAVE_DIR", saves.c_str(), 1);
      setenv("TARN_ASSETS", assets.c_str(), 1);
    }
    bring_up_memory();
  }
  ~FileTree() {
    std::error_code ec;
    if (owner) std::filesystem::remove_all(base, ec);
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  void file(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  void name(const std::string& at) {
    base = at;
    game = base + "/game";
    saves = base + "/saves";
    assets = base + "/assets";
  }
};

}  // namespace ziz::host
