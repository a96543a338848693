// TVelloroMIO: the multi-frame I/O component. Loads every page of a TIFF file
// into a multi-frame container (one frame and one TIOParams record per page)
// and writes every frame of the container, each with its own record, as one
// multi-page TIFF.
//
// The target container is the attached view's (TVLMIOViewLink) when a view is
// attached, else the one given with SetVLMBitmap, else the component's own.
//
// Failure is reported through Aborting(), the one result flag, which also
// carries an abort request (set it from the OnProgress handler) into the
// operation; LastError() says why the last operation failed. Only a file that
// cannot be opened or created raises (std::system_error).
//
// Saving to a file never destroys the existing file first: the pages go to a
// new file in the same folder, which replaces the old one only after every
// page was written and flushed. A classic TIFF cannot address data beyond
// 4 GiB; a save that would pass that limit fails instead of writing offsets
// that wrap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquire/AcquireParams.h"
#include "acquire/DcimAcquire.h"
#include "acquire/TwainParams.h"
#include "acquire/Wia.h"
#include "imaging/Bitmap.h"
#include "imaging/Defs.h"
#include "imaging/IOMultiParams.h"
#include "imaging/IOParams.h"
#include "imaging/MultiBitmap.h"
#include "imaging/Stream.h"

// What the current progress reports are about.
enum class TVLTask : uint8_t { vltUnknown, vltLoading, vltSaving, vltOtherIO, vltAcquisition, vltPrinting };
using enum TVLTask;

// What a thumbnail view offers the I/O component: frames are inserted and
// stored through it so that it shows them at once.
class TVLMIOViewLink {
 public:
  virtual ~TVLMIOViewLink() = default;
  virtual TVLCustomMultiBitmap* MIOMultiBitmap() = 0;
  // -1 when no frame is selected.
  virtual int MIOSelectedImage() const = 0;
  virtual int MIOSelectedCount() const = 0;
  // The k-th selected frame, in selection order.
  virtual int MIOSelectedFrame(int k) const = 0;
  // Inserts an empty frame at Idx (selecting it, unless the view's options say otherwise).
  virtual void MIOInsertImage(int Idx) = 0;
  // Stores the bitmap's pixels as frame Idx's and redraws; the caller keeps the bitmap.
  virtual void MIOSetImage(int Idx, TVLBitmap& Bitmap) = 0;
  // Frame Idx was filled by a loader.
  virtual void MIOImageLoaded(int Idx) = 0;
  // Painting is suspended between the two (nested calls allowed).
  virtual void MIOLockPaint() = 0;
  virtual void MIOUnlockPaint() = 0;
  // Refresh after I/O and report an image change.
  virtual void MIOUpdate() = 0;
};

using TVLMIONotifyEvent = std::function<void(void* Sender)>;
// Called for every acquired page before it is stored; setting Handled keeps it out of the container.
using TVLAcquireBitmapEvent =
    std::function<void(void* Sender, TVLBitmap* ABitmap, int DpiX, int DpiY, bool& Handled)>;
// Called after an acquired page became frame Index.
using TVLAfterAcquireBitmapEvent = std::function<void(void* Sender, int Index)>;

// A page of the last load that was refused or kept only in part, with the
// reader's reason. Page is the page's number in the file (1-based); 0 when
// the problem concerns the file as a whole (pages missing behind a cut).
struct TVLPageProblem {
  int Page = 0;
  std::string Reason;
  bool Kept = false;  // damaged, but what could be decoded is in the document
};

class TTIFFFileReader;
class TTIFFRowSource;

class TVelloroMIO {
 public:
  TVelloroMIO();
  ~TVelloroMIO();
  TVelloroMIO(const TVelloroMIO&) = delete;
  TVelloroMIO& operator=(const TVelloroMIO&) = delete;

  // --- target -----------------------------------------------------------------
  TVLMIOViewLink* AttachedMView() const { return fMView; }
  // Attaching a view frees the own container; null forgets the view (call it
  // when the view goes away).
  void SetAttachedMView(TVLMIOViewLink* v);
  // The container used without a view.
  TVLCustomMultiBitmap* VLMBitmap() const { return fVLMBitmap; }
  // Attaches an outside container (not owned; the own one is freed); null: none.
  void SetVLMBitmap(TVLCustomMultiBitmap* v);
  // The container loads and saves go to: the view's, else VLMBitmap().
  TVLCustomMultiBitmap* TargetMultiBitmap() const;

  TIOParams* Params(int idx);
  int ParamsCount();
  TIOMultiParams* ParamsList();
  void DuplicateCompressionInfo(bool IncludePDFInfo);

  // --- loading -------------------------------------------------------------------
  // Format from the name (the load/save extension list, then the format
  // table); with bCheckUnknown, from the content when that fails. True on success.
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = false);
  // With a given format; 0 detects it from the content.
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) { return LoadFromFile(FileName, FileFormat); }
  bool LoadFromFileTIFF(const std::string& FileName);
  // Every page of the TIFF at the stream's position, inserted behind the
  // view's selected frame (or at the end).
  bool LoadFromStreamTIFF(TVLStream& Stream);

  // --- page records without pixels ------------------------------------------------
  // The record of every page of a file, decoded from its directories only (no
  // pixel data is read), into the target container's record list from slot 0
  // on; the list grows to the page count. A page that cannot be read ends the
  // pass with Aborting set (the records before it stay). True on success.
  // Format 0 (and bUseExtension false) recognises the format by content;
  // only TIFF has records to give.
  bool ParamsFromFile(const std::string& FileName, TIOFileType Format);
  bool ParamsFromFile(const std::string& FileName, bool bUseExtension = true);
  bool ParamsFromStream(TVLStream& Stream, TIOFileType Format = ioUnknown);
  bool ParamsFromBuffer(const void* Buffer, size_t BufferSize, TIOFileType Format = ioUnknown);

  // --- the library's file dialogs -------------------------------------------------
  // Run through the global FileDialogFunction (views/FileDialogs installs
  // Qt's); without one nothing is chosen. Filter "Text|Patterns|..." or empty
  // for the library's list (LimitToFileType: that format's entries only);
  // DefaultFileType's entry is selected when the dialog opens. Returns the
  // chosen name, the names joined by "|" with vlfdMultiSelect; empty when
  // cancelled. The save dialog edits frame 0's record with its options and
  // asks before replacing a file with vlfdOverwritePrompt.
  std::string ExecuteOpenDialog(const std::string& InitialDir = "", const std::string& InitialFileName = "",
                                const std::string& Title = "", const std::string& Filter = "",
                                TIOFileType DefaultFileType = ioUnknown, TIOFileType LimitToFileType = ioUnknown,
                                int Options = 0);
  std::string ExecuteSaveDialog(const std::string& InitialDir = "", const std::string& InitialFileName = "",
                                const std::string& Title = "", const std::string& Filter = "",
                                TIOFileType DefaultFileType = ioUnknown, TIOFileType LimitToFileType = ioUnknown,
                                int Options = 0);

  // --- saving --------------------------------------------------------------------
  // All frames (SelectedOnly: the view's selected frames) in the format given
  // (0: from the name, the last loaded name, frame 0's record, else TIFF).
  // Formats other than TIFF are refused (Aborting set, nothing written).
  void SaveToFile(const std::string& FileName, TIOFileType FileFormat, bool SelectedOnly = false);
  void SaveToFile(const std::string& FileName, bool SelectedOnly = false) { SaveToFile(FileName, ioUnknown, SelectedOnly); }
  void SaveToStream(TVLStream& Stream, TIOFileType FileFormat, bool SelectedOnly = false);
  void SaveToFileTIFF(const std::string& FileName, bool SelectedOnly = false);
  // Writes a TIFF that starts at the stream's beginning.
  void SaveToStreamTIFF(TVLStream& Stream, bool SelectedOnly = false);

  // --- pages that only pass through ----------------------------------------------
  // Between BeginStreamTIFF and EndStreamTIFF every page a TIFF load decodes
  // is written at once to the new file, behind the pages before it, exactly
  // as SaveToFileTIFF would write it as a frame of the document; its frame
  // keeps only its record, so neither the pixel store nor memory grows with
  // the pages. Adjust, when set, sees each record before its page is written.
  // EndStreamTIFF puts the file in FileName's place when every page was
  // written (false and Aborting set otherwise; the old file stays).
  bool BeginStreamTIFF(const std::string& FileName, std::function<void(TIOParams&)> Adjust = {});
  bool EndStreamTIFF();

  // --- state and settings -------------------------------------------------------------
  bool Aborting() const { return fAborting; }
  // Also reaches the running acquisition, which polls it.
  void SetAborting(bool v);
  // Why the last load or save failed; empty after a success.
  const std::string& LastError() const { return fLastError; }
  TVLTask ProgressTask() const { return fProgressTask; }
  const std::string& LastFilename() const { return fLastFilename; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  bool NativePixelFormat() const { return fNativePixelFormat; }
  void SetNativePixelFormat(bool v) { fNativePixelFormat = v; }
  bool AllowMalformedPages() const { return fAllowMalformedPages; }
  void SetAllowMalformedPages(bool v) { fAllowMalformedPages = v; }
  // Keep loading past a page that cannot be read: the page is left out, the
  // pages behind it still load, and the load succeeds when any page loaded.
  // Without it (the default) such a page ends the load with Aborting set.
  bool SkipUnreadablePages() const { return fSkipUnreadablePages; }
  void SetSkipUnreadablePages(bool v) { fSkipUnreadablePages = v; }
  // What the last load refused or kept only in part, in file order.
  const std::vector<TVLPageProblem>& PageProblems() const { return fPageProblems; }
  TVLDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TVLDitherMethod v) { fDefaultDitherMethod = v; }
  // Bytes a TIFF written here may occupy: 4 GiB, what 32-bit offsets address.
  // Lowered only by tests, to reach the limit without writing gigabytes.
  uint64_t TIFFSizeLimit() const { return fTIFFSizeLimit; }
  void SetTIFFSizeLimitForTesting(uint64_t v) { fTIFFSizeLimit = v; }

  void SetOnProgress(TVLProgressEvent v) { fOnProgress = std::move(v); }
  void SetOnFinishWork(TVLMIONotifyEvent v) { fOnFinishWork = std::move(v); }

  // The attached view refreshes.
  void Update();
  // Progress 100, OnFinishWork, task back to vltUnknown.
  void DoFinishWork();

  // Equalises unequal horizontal and vertical resolution by resampling the
  // bitmap (the record's DpiX/DpiY, Width and Height follow).
  void AdjustDPI(TVLBitmap& Bitmap, TIOParams& Params) const;

  // --- acquisition ---------------------------------------------------------------
  // Runs one acquisition from the selected source; every delivered page
  // becomes a frame, inserted in front of the view's selected frame (or
  // appended: AppendAtEnd, no view, nothing selected). Errors are swallowed
  // (false); the pages stored before them stay. Returns true at once while a
  // modeless TWAIN session is open.
  bool Acquire(bool AppendAtEnd = false);
  // Shows the device selection for the interface set (its low byte).
  bool SelectAcquireSource(int Apis = 7, int DeviceGlyphHue = -999);
  bool SelectAcquireSource(TVLAcquireApis Apis, int DeviceGlyphHue = -999) {
    return SelectAcquireSource(Apis.Bits(), DeviceGlyphHue);
  }
  bool SetAcquireSource(TVLAcquireApi Api, int Location) { return fAcquireParams->SetSource(Api, Location); }
  bool SetAcquireSource(TVLAcquireApi Api, const std::string& Name) { return fAcquireParams->SetSource(Api, Name); }
  TVLAcquireSource SelectedAcquireSource() { return fAcquireParams->SelectedSource(); }
  TVLAcquireParams* AcquireParams() const { return fAcquireParams.get(); }
  TVLTwainParams* TwainParams() const { return fTwainParams.get(); }
  // The WIA back end, created on first use.
  TVLWia* WiaParams();
  TVLDcimAcquire* DcimParams() const { return fDcimParams.get(); }
  // Opens a modeless TWAIN session: pages then arrive from the application's
  // own loop, one frame each, until the source or TwainAcquireClose ends it.
  bool TwainAcquireOpen();
  void TwainAcquireClose();
  bool TwainSessionOpen() const { return fgrec != nullptr; }
  // The per-page callback of every back end (Bitmap stays the back end's).
  void DoAcquireBitmap(TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY);
  // Where the next delivered page goes.
  int NextToInsert() const { return fTwainNextToInsert; }
  // The attached view reports every structural change of its container, so
  // that pages still arriving keep their place in front of the same frame.
  void FramesChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx);
  void SetOnAcquireBitmap(TVLAcquireBitmapEvent v) { fOnAcquireBitmap = std::move(v); }
  void SetOnAfterAcquireBitmap(TVLAfterAcquireBitmapEvent v) { fOnAfterAcquireBitmap = std::move(v); }
  void SetOnAcquireClose(TVLMIONotifyEvent v) { fOnAcquireClose = std::move(v); }

 private:
  void DoAcquireClose();
  std::unique_ptr<TVLAcquireParams> MakeAcquireParams();
  // Copies what the back end wrote about the last page into its frame's record.
  void FlushPageParams();

  void DoProgress(int per);
  void InsertFrame(TVLCustomMultiBitmap& mb, int idx);
  void StoreFrame(TVLCustomMultiBitmap& mb, int idx, TVLBitmap& bmp);
  // One page of a streamed load to the output: the decoded bitmap, or the
  // reader's rows. False only for rows that are not the whole page, or that
  // the output does not store as they are: then nothing was written, and r
  // may hold the output's settings (StreamPageRows puts it back).
  bool WriteStreamedPage(TIOParams& r, TVLBitmap* page, TTIFFRowSource* rows = nullptr);
  // A streamed page written from the reader's rows without its bitmap; false
  // when it has to be decoded into one instead (r is then as it was).
  bool StreamPageRows(TTIFFFileReader& reader, TVLStream& Stream, int64_t start, int i, int p, bool native,
                      TIOParams& r);
  struct TStreamOut;
  std::unique_ptr<TStreamOut> fStreamOut;  // while pages stream to a file
  void Fail(const std::string& reason);
  bool ReadParams(TVLStream& Stream, TIOFileType Format, const std::string& FileName);
  std::string ExecuteDialog(bool Save, const std::string& InitialDir, const std::string& InitialFileName,
                            const std::string& Title, const std::string& Filter, TIOFileType DefaultFileType,
                            TIOFileType LimitToFileType, int Options);

  TVLMIOViewLink* fMView = nullptr;
  std::unique_ptr<TVLMultiBitmap> fOwnMBitmap;
  TVLCustomMultiBitmap* fVLMBitmap = nullptr;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fNativePixelFormat = false;
  bool fAborting = false;
  std::string fLastError;
  TVLTask fProgressTask = vltUnknown;
  std::string fLoadingFileName;
  std::string fLastFilename;
  bool fAllowMalformedPages = false;
  bool fSkipUnreadablePages = false;
  std::vector<TVLPageProblem> fPageProblems;
  TVLDitherMethod fDefaultDitherMethod = vlThreshold;
  uint64_t fTIFFSizeLimit = uint64_t(1) << 32;
  TVLProgressEvent fOnProgress;
  TVLMIONotifyEvent fOnFinishWork;

  // Acquisition. The TWAIN parameters outlive the unified ones, which unhook from them.
  std::unique_ptr<TVLTwainParams> fTwainParams = std::make_unique<TVLTwainParams>(nullptr, true);
  std::unique_ptr<TVLWia> fWia;  // declared before the unified parameters, which hold it
  std::unique_ptr<TVLDcimAcquire> fDcimParams = std::make_unique<TVLDcimAcquire>(this);
  std::unique_ptr<TVLAcquireParams> fAcquireParams = MakeAcquireParams();
  int fTwainNextToInsert = 0;
  bool fAppendRest = false;  // the document was cleared meanwhile: the rest of the pages go to its end
  PGrec fgrec = nullptr;                   // the open modeless TWAIN session
  std::unique_ptr<TIOParams> fTwainScratchParams;  // kept alive for that session
  // The back ends write a page's parameters after its callback has returned,
  // when the user may already have deleted the frame: they write here, and
  // the record reaches frame fPageParamsFrame (-1: gone) afterwards.
  TIOParams fPageParams;
  int fPageParamsFrame = -1;
  TVLAcquireBitmapEvent fOnAcquireBitmap;
  TVLAfterAcquireBitmapEvent fOnAfterAcquireBitmap;
  TVLMIONotifyEvent fOnAcquireClose;
};
