// TVLTwainParams: what the system knows and wants of the TWAIN sources (the
// capability cache, TwainCapabilityCache.h) together with the operations that
// fill it from the manager and the selected source on demand, each a short
// session of its own: the source list, the selection dialog, the capability
// reads and sends, and freeing the manager and proxy window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "acquire/TwainCapabilityCache.h"

class TVLTwainParams : public TVLTwainCapabilityCache {
 public:
  // OwnerWindow is the window of the owning control (parent of the proxy
  // window and of the manager's dialogs), or null. A multi-frame owner
  // (the multi-page I/O component) wants the feeder, auto-feed and duplex on
  // by default.
  explicit TVLTwainParams(TVLWindowHandle OwnerWindow = nullptr, bool MultiFrameOwner = false);
  // Frees the manager module and the proxy window.
  ~TVLTwainParams() override;

  // Called whenever a TWAIN source is selected, so that the owner's unified
  // parameters switch to the TWAIN interface.
  void SetOnSourceSelected(std::function<void()> handler) { fOnSourceSelected = std::move(handler); }

  // Destroys the proxy window, frees the manager and clears TwainShared.
  void FreeResources();

  // Source list: filled from the manager on first use, kept until cleared.
  void FillSourceList();
  int SourceCount();
  // ProductName of entry idx, or empty when idx is not in the list.
  std::string GetSourceName(int idx);
  // The first entry named sName ignoring case, or -1.
  int SourceNameToIndex(const std::string& sName);
  // Selects the best match for sn (exact, then longest prefix); false when none.
  bool SelectSourceByName(const std::string& sn);
  // Index of the manager's default source; 0 when it is not listed, -1 for
  // an empty list.
  int GetDefaultSource();
  // Runs the manager's selection dialog; Name receives the chosen source
  // (the default one when the user cancelled). Select it with
  // SelectSourceByName.
  bool SelectSourceDialog(std::string& Name, bool RaiseIfNoManager);

  // Any index of 0 or more; one beyond the list opens the default source.
  // A different index reads the newly selected source's capabilities at
  // once, which opens that source.
  void SetSelectedSource(int idx);

  // --- capabilities -------------------------------------------------------
  // Cached reads first read the selected source when the cache is not valid
  // (which opens the device); the writers (TVLTwainCapabilityCache) only
  // store: nothing is sent until Update or an acquisition. Lists: change
  // CurrentValue (or items, range) to request a value.
  TVLDoubleList& XResolution();
  TVLDoubleList& YResolution();
  TVLDoubleList& XScaling();
  TVLDoubleList& YScaling();
  TVLDoubleList& Contrast();
  TVLDoubleList& Brightness();
  TVLDoubleList& Threshold();
  TVLDoubleList& Rotation();
  TVLIntegerList& PixelType();
  TVLIntegerList& BitDepth();
  TVLIntegerList& Orientation();
  TVLIntegerList& StandardSize();
  TVLIntegerList& AutoSize();

  double Gamma();
  double PhysicalHeight();
  double PhysicalWidth();
  bool FeederLoaded();
  bool PaperDetectable();
  bool DuplexSupported();
  bool DeviceOnline();

  bool FeederEnabled();
  bool DoubleFeedDetection();
  bool AutoFeed();
  bool AutoDeskew();
  bool AutoBorderDetection();
  bool AutomaticColorEnabled();
  bool AutoBright();
  bool AutoRotate();
  bool AutoScan();
  bool DuplexEnabled();
  bool ProgressIndicators();
  bool AcquireFrameEnabled();
  int AutoDiscardBlankPages();
  int AcceptedImages();
  TVLTWFilter Filter();
  double Highlight();
  double Shadow();

  // The acquisition frame in inches: index 0 left, 1 top, 2 right, 3 bottom;
  // another index reads 0.
  double AcquireFrameEdge(int Index);
  double AcquireFrameLeft() { return AcquireFrameEdge(0); }
  double AcquireFrameTop() { return AcquireFrameEdge(1); }
  double AcquireFrameRight() { return AcquireFrameEdge(2); }
  double AcquireFrameBottom() { return AcquireFrameEdge(3); }

  // Reads the selected source's capabilities into the cache (all change sets
  // emptied). Marks the cache valid whatever the result.
  bool GetFromScanner();
  // Sends the wanted values to the selected source, then reads it back; the
  // application's requests stay marked. Marks the cache valid.
  void Update();
  // Opens the selected source and asks for the capability.
  bool IsCapabilitySupported(int Cap);
  // A diagnostic listing, one line per capability ("Name: value"), or only
  // the value of Capability when it is above 0. False when the source could
  // not be opened (or the single line not produced).
  bool IterateParams(std::vector<std::string>& Dest, bool SkipUnavailable, int Capability = 0);

 private:
  std::vector<std::string> SourceNames();
  void NotifySourceSelected();
  // Reads the source when the cache is not valid.
  TVLTWSourceCaps& Cached();

  std::function<void()> fOnSourceSelected;
};
