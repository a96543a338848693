// vltiff's page and tag commands: edits of a TIFF file's structure that move
// the pages' data as it is, without decoding or re-encoding.
//
//   vltiff pages FILE OUT OPERATION...
//     --delete N...        remove pages N...
//     --move FROM TO       page FROM goes to position TO
//     --swap A B           exchange pages A and B
//     --extract N...       keep only pages N..., in that order
//     --insert N OTHER.tif[:PAGE]
//                          insert every page of OTHER (or only PAGE) before page N
//                          (N equal to the page count appends)
//   vltiff tag FILE OUT [--page N] (--set TAG VALUE | --delete TAG)...
//     TAG is a number or a tag name ("Artist", "ImageDescription"); without
//     --page every page is changed.
//
// Pages are counted from 0. Operations run in the order given, each on the
// result of the one before. Any bad page number or value fails with one line
// on stderr, exit status 1, and OUT is not touched; OUT is replaced only by a
// complete new file (it may be FILE itself).
#pragma once

#include <string>
#include <vector>

int VltiffPagesCommand(const std::vector<std::string>& Args);
int VltiffTagCommand(const std::vector<std::string>& Args);
