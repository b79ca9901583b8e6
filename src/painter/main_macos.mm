// ov-patch-window on macOS: an AppKit window the system does not colour-manage, on the core.
// Built only on Apple systems.
#import <AppKit/AppKit.h>
#import <QuartzCore/QuartzCore.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "painter/painter_core.h"
#include "painter/profile_modes.h"
#include "platform/parent_watch.h"

namespace op = ov::painter;
namespace pp = ov::painter_protocol;

namespace {

op::Painter* main_painter = nullptr;  // main thread only

uint32_t id_of(NSScreen* screen) {
  id number = screen.deviceDescription[@"NSScreenNumber"];
  return [number isKindOfClass:[NSNumber class]] ? [number unsignedIntValue] : 0;
}

NSColor* colour_in(NSColorSpace* space, double r, double g, double b) {
  CGFloat c[4] = {r, g, b, 1.0};
  return [NSColor colorWithColorSpace:space components:c count:4];
}

NSColor* device_colour(NSColorSpace* space, const op::Rgb& rgb) {
  return colour_in(space, op::clamp_component(rgb[0]) / 255, op::clamp_component(rgb[1]) / 255,
                   op::clamp_component(rgb[2]) / 255);
}

}  // namespace

// The content view. Flipped, so that its coordinates are the core's (origin top-left).
@interface PatchView : NSView
@property(nonatomic, assign) const op::PatchView* model;
@end

@implementation PatchView
- (BOOL)isFlipped {
  return YES;
}

- (void)draw_text:(NSString*)text size:(CGFloat)size colour:(NSColor*)colour at:(op::Point)p {
  NSDictionary* attrs = @{
    NSFontAttributeName : [NSFont systemFontOfSize:size],
    NSForegroundColorAttributeName : colour
  };
  NSSize box = [text sizeWithAttributes:attrs];
  // p is the text's bottom-left corner.
  [text drawAtPoint:NSMakePoint(p.x, p.y - box.height) withAttributes:attrs];
}

- (void)drawRect:(NSRect)dirty {
  (void)dirty;
  NSColorSpace* space = self.window.colorSpace;
  const op::PatchView* v = self.model;
  if (!space || !v) {
    return;
  }
  [device_colour(space, v->surround) setFill];
  NSRectFill(self.bounds);

  NSColor* grey = colour_in(space, op::NOTE_COLOUR[0], op::NOTE_COLOUR[1], op::NOTE_COLOUR[2]);
  [self draw_text:@"Esc - stop" size:op::NOTE_FONT_SIZE colour:grey at:v->note_origin()];
  if (!v->caption.empty()) {
    NSString* caption = [NSString stringWithUTF8String:v->caption.c_str()] ?: @"";
    NSDictionary* attrs = @{NSFontAttributeName : [NSFont systemFontOfSize:op::CAPTION_FONT_SIZE]};
    CGFloat width = [caption sizeWithAttributes:attrs].width;
    [self draw_text:caption size:op::CAPTION_FONT_SIZE colour:grey at:v->caption_origin(width)];
  }

  NSRect patch = NSMakeRect(v->patch.x, v->patch.y, v->patch.w, v->patch.h);
  NSBezierPath* disc = [NSBezierPath bezierPathWithOvalInRect:patch];
  CGContextRef cg = NSGraphicsContext.currentContext.CGContext;
  CGImageRef tile = nullptr;
  if (v->mode == op::PaintMode::Dither && space.CGColorSpace && cg) {
    op::DitherTile codes = op::dither_tile(v->rgb);
    std::array<uint8_t, op::TILE * op::TILE * 4> bytes{};
    for (int i = 0; i < op::TILE * op::TILE; ++i) {
      bytes[i * 4] = codes[i][0];
      bytes[i * 4 + 1] = codes[i][1];
      bytes[i * 4 + 2] = codes[i][2];
      bytes[i * 4 + 3] = 255;
    }
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), bytes.size());
    CGDataProviderRef provider = data ? CGDataProviderCreateWithCFData(data) : nullptr;
    if (provider) {
      tile = CGImageCreate(op::TILE, op::TILE, 8, 32, op::TILE * 4, space.CGColorSpace,
                           static_cast<CGBitmapInfo>(kCGImageAlphaNoneSkipLast), provider, nullptr,
                           false, kCGRenderingIntentDefault);
      CGDataProviderRelease(provider);
    }
    if (data) {
      CFRelease(data);
    }
  }
  if (tile) {
    CGFloat scale = self.window ? self.window.backingScaleFactor : 1;
    CGContextSaveGState(cg);
    CGContextAddEllipseInRect(cg, patch);
    CGContextClip(cg);
    CGContextSetInterpolationQuality(cg, kCGInterpolationNone);
    // Tile in the unflipped system: anchored at the bottom-left corner, the image's first row
    // at the top of each copy (a flipped context would draw every copy upside down).
    CGContextTranslateCTM(cg, 0, self.bounds.size.height);
    CGContextScaleCTM(cg, 1, -1);
    CGContextDrawTiledImage(cg, CGRectMake(0, 0, op::TILE / scale, op::TILE / scale), tile);
    CGContextRestoreGState(cg);
    CGImageRelease(tile);
  } else {
    [device_colour(space, v->rgb) setFill];
    [disc fill];
  }

  if (v->mark) {
    op::MarkShape m = v->mark_shape();
    NSBezierPath* path = [NSBezierPath bezierPath];
    [path moveToPoint:NSMakePoint(m.centre.x - m.arm, m.centre.y)];
    [path lineToPoint:NSMakePoint(m.centre.x + m.arm, m.centre.y)];
    [path moveToPoint:NSMakePoint(m.centre.x, m.centre.y - m.arm)];
    [path lineToPoint:NSMakePoint(m.centre.x, m.centre.y + m.arm)];
    for (double r : {m.dot, m.ring}) {
      [path
          appendBezierPathWithOvalInRect:NSMakeRect(m.centre.x - r, m.centre.y - r, 2 * r, 2 * r)];
    }
    path.lineWidth = op::MARK_LINE_WIDTH;
    [colour_in(space, op::MARK_COLOUR[0], op::MARK_COLOUR[1], op::MARK_COLOUR[2]) setStroke];
    [path stroke];
  }
}

- (op::Point)point_of:(NSEvent*)event {
  NSPoint p = [self convertPoint:event.locationInWindow fromView:nil];
  return {p.x, p.y};
}
- (void)mouseDown:(NSEvent*)event {
  main_painter->press([self point_of:event]);
}
- (void)mouseDragged:(NSEvent*)event {
  main_painter->drag([self point_of:event]);
}
- (void)mouseUp:(NSEvent*)event {
  (void)event;
  main_painter->release();
}
@end

// A borderless window that takes keys.
@interface PatchWindow : NSWindow
@end

@implementation PatchWindow
- (instancetype)initWithContentRect:(NSRect)rect
                          styleMask:(NSWindowStyleMask)style
                            backing:(NSBackingStoreType)backing
                              defer:(BOOL)defer {
  return [super initWithContentRect:rect styleMask:style backing:backing defer:defer];
}
- (BOOL)canBecomeKeyWindow {
  return YES;
}
- (void)keyDown:(NSEvent*)event {
  op::Key key = op::Key::Other;
  switch (event.keyCode) {
    case 36:  // Return
    case 49:  // Space
    case 76:  // keypad Enter
      key = op::Key::Confirm;
      break;
    case 53:
      key = op::Key::Escape;
      break;
    case 123:
      key = op::Key::Left;
      break;
    case 124:
      key = op::Key::Right;
      break;
    case 125:
      key = op::Key::Down;
      break;
    case 126:
      key = op::Key::Up;
      break;
    default:
      break;
  }
  bool fine = (event.modifierFlags & NSEventModifierFlagShift) != 0;
  if (main_painter->key(key, fine) == op::Next::End) {
    std::fflush(stdout);
    std::exit(0);
  }
}
@end

namespace {

// Drawing, pointer and depth through AppKit, on the main thread.
class AppKitSurface : public op::Surface {
 public:
  AppKitSurface(PatchWindow* window, PatchView* view, NSScreen* screen, uint32_t screen_id)
      : window_(window), view_(view), screen_(screen), screen_id_(screen_id) {}

  void redraw(const op::PatchView&) override {
    view_.needsDisplay = YES;
    [view_ displayIfNeeded];
    [CATransaction flush];
  }
  void show_cursor(bool visible) override {
    if (visible) {
      [NSCursor unhide];
    } else {
      [NSCursor hide];
    }
  }
  op::ModeReport apply_mode(op::PaintMode mode) override {
    bool deep = mode == op::PaintMode::Deep;
    window_.depthLimit =
        deep ? static_cast<NSWindowDepth>(0x210) : static_cast<NSWindowDepth>(0x208);
    CALayer* layer = view_.layer;
    if (layer) {
      layer.contentsFormat = deep ? kCAContentsFormatRGBA16Float : kCAContentsFormatRGBA8Uint;
    }
    [window_ display];
    op::ModeReport r;
    r.window_bits = static_cast<int>(NSBitsPerSampleFromDepth(window_.depthLimit));
    r.screen_bits = static_cast<int>(NSBitsPerSampleFromDepth(screen_.depth));
    r.layer = layer ? std::string(layer.contentsFormat.UTF8String) : "none";
    return r;
  }
  op::GammaTable gamma_table() override {
    CGGammaValue r[256], g[256], b[256];
    uint32_t count = 0;
    op::GammaTable t;
    if (CGGetDisplayTransferByTable(screen_id_, 256, r, g, b, &count) == kCGErrorSuccess) {
      t.red.assign(r, r + count);
      t.green.assign(g, g + count);
      t.blue.assign(b, b + count);
    }
    return t;
  }

 private:
  PatchWindow* window_;
  PatchView* view_;
  NSScreen* screen_;
  uint32_t screen_id_;
};

}  // namespace

int main(int argc, char** argv) {
  // The black window must not outlive the host that started it.
  ov::end_with_parent();
  @autoreleasepool {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    static op::StdoutSink out;
    pp::PainterArgs options = pp::parse_painter_args(pp::Args(argv + 1, argv + argc));
    NSApplication* app = [NSApplication sharedApplication];
    app.activationPolicy = NSApplicationActivationPolicyAccessory;

    // --display is a numeric display identifier; anything unreadable means the main screen.
    std::optional<uint32_t> wanted_id =
        options.display ? pp::parse_display_id(*options.display) : std::nullopt;
    std::optional<std::string> wanted;
    if (wanted_id) {
      wanted = std::to_string(*wanted_id);
    }
    NSArray<NSScreen*>* all = NSScreen.screens;
    std::vector<op::ScreenInfo> infos;
    for (NSScreen* s in all) {
      op::ScreenInfo info;
      uint32_t sid = id_of(s);
      CGSize mm = CGDisplayScreenSize(sid);
      info.display_id = sid;
      info.names = {std::to_string(sid)};
      info.main = s == NSScreen.mainScreen;
      info.name = std::string(s.localizedName.UTF8String ?: "");
      info.width = s.frame.size.width;
      info.height = s.frame.size.height;
      info.mm_w = mm.width;
      info.mm_h = mm.height;
      info.pixels_w = static_cast<int>(CGDisplayPixelsWide(sid));
      info.pixels_h = static_cast<int>(CGDisplayPixelsHigh(sid));
      NSString* profile = s.colorSpace.localizedName;
      info.profile = profile ? std::string(profile.UTF8String) : "";
      infos.push_back(info);
    }
    auto chosen = op::choose_screen(infos, wanted);
    if (!chosen) {
      out.write(pp::no_screen_line(wanted.value_or("main")));
      return 1;
    }
    NSScreen* screen = all[*chosen];
    uint32_t screen_id = id_of(screen);
    if (options.profile_state || options.assign) {
      // One-shot ColorSync modes: one line, no window.
      const op::ModeResult result = op::run_profile_mode(
          op::ColorSyncFiles{}, screen_id, options.profile_state, options.assign.value_or(""));
      out.write(result.line);
      std::fflush(stdout);
      return result.status;
    }

    NSRect s = screen.frame;
    PatchWindow* window = [[PatchWindow alloc] initWithContentRect:s
                                                         styleMask:NSWindowStyleMaskBorderless
                                                           backing:NSBackingStoreBuffered
                                                             defer:NO];
    // The screen's own colour space: device values reach the display unconverted.
    window.colorSpace = screen.colorSpace;
    window.level = 1000;
    window.opaque = YES;
    window.hasShadow = NO;
    PatchView* view =
        [[PatchView alloc] initWithFrame:NSMakeRect(0, 0, s.size.width, s.size.height)];
    window.contentView = view;

    static std::unique_ptr<AppKitSurface> surface;
    static std::unique_ptr<op::Painter> painter;
    surface = std::make_unique<AppKitSurface>(window, view, screen, screen_id);
    painter = std::make_unique<op::Painter>("darwin", infos[*chosen], options, *surface, out,
                                            op::wall_clock_seconds);
    main_painter = painter.get();
    view.model = &painter->view();

    [window setFrame:s display:YES];
    [window makeKeyAndOrderFront:nil];
    [app activateIgnoringOtherApps:YES];
    [NSCursor hide];

    // The reader thread hands each line to the main thread and waits until it was answered.
    static op::LineMailbox* mailbox = new op::LineMailbox([] {
      dispatch_async(dispatch_get_main_queue(), ^{
        mailbox->serve([](const std::optional<std::string>& line) {
          if (!line || main_painter->handle(*line) == op::Next::End) {
            std::fflush(stdout);
            std::exit(0);
          }
        });
      });
    });
    dispatch_async(dispatch_get_main_queue(), ^{
      main_painter->announce();
      op::start_stdin_reader(*mailbox);
    });
    [app run];
  }
  return 0;
}
