/*
 * Checks the list of favourite locations, which is kept in one setting as keys joined by "|",
 * through reading, adding, removing and its size limit.
 */
#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "base/KXSettings.h"
#include "vpn/Favorites.h"

TEST(Favorites, KeptInTheirOrderOnceEach) {
  TempFolder folder;
  // The double bar holds an empty piece and the last 101 is a repeat; the first one keeps its
  // place.
  TestSettings settings(folder, "FavoriteLocations=101||102|101\n");
  EXPECT_EQ(ReadFavorites(settings), (std::vector<wxString>{"101", "102"})) << "empty pieces and repeats dropped";
  EXPECT_TRUE(AddFavorite(settings, "gone-for-now"));
  EXPECT_FALSE(AddFavorite(settings, "101")) << "already there";
  EXPECT_FALSE(AddFavorite(settings, "a|b")) << "would split into two";
  EXPECT_FALSE(AddFavorite(settings, ""));
  EXPECT_TRUE(RemoveFavorite(settings, "101"));
  EXPECT_FALSE(RemoveFavorite(settings, "101"));
  EXPECT_TRUE(IsFavorite(settings, "102"));
  EXPECT_FALSE(IsFavorite(settings, "101"));
  // Written through to the file at once.
  EXPECT_NE(ReadFile(settings.FilePath()).find("FavoriteLocations=102|gone-for-now"), std::string::npos)
      << ReadFile(settings.FilePath());
}

TEST(Favorites, TheOldestGoesPastTheLimit) {
  TempFolder folder;
  TestSettings settings(folder, "");
  // Adds one key more than the limit, k0 to k<kMaxFavorites>, so k0 drops out and k1 comes first.
  for (size_t i = 0; i <= kMaxFavorites; ++i)
    ASSERT_TRUE(AddFavorite(settings, wxString::Format("k%zu", i)));
  const std::vector<wxString> keys = ReadFavorites(settings);
  // Must hold before front() and back() are used.
  ASSERT_EQ(keys.size(), kMaxFavorites);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), wxString::Format("k%zu", kMaxFavorites));
}
