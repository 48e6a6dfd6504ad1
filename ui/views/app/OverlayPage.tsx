// The screenshot overlay page is built with the preview flow; until then the
// overlay window shows this.
export function OverlayPage() {
  return (
    <main className="screen screen--center" data-page="overlay">
      <section className="placeholder">
        <p className="placeholder__title">Screenshot preview</p>
        <p className="placeholder__text">The overlay page is not built yet.</p>
      </section>
    </main>
  );
}
