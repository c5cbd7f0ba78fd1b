// A control the page moves before the core confirms the move. The changes
// go to the core one at a time in the order made (the core runs commands
// side by side, and an older one written last would stand). Each takes a
// number; a failed one puts back what the core last took, and only while no
// later change has started, so a failure never undoes a newer change.
export class LatestChange<T> {
  private seq = 0;
  private pending = 0;
  private confirmedSeq = 0;
  private confirmed: T | undefined;
  private queue: Promise<unknown> = Promise.resolve();

  // `current`: what the control shows before this change; `show` moves it;
  // `send` asks the core. A failure reaches the caller.
  async run(current: T, next: T, show: (value: T) => void, send: () => Promise<unknown>): Promise<void> {
    // With nothing under way, what the control shows is what the core has.
    if (this.pending === 0) this.confirmed = current;
    const mine = ++this.seq;
    this.pending += 1;
    show(next);
    const sent = this.queue.then(send);
    this.queue = sent.catch(() => {});
    try {
      await sent;
      if (mine > this.confirmedSeq) {
        this.confirmedSeq = mine;
        this.confirmed = next;
      }
    } catch (e) {
      if (mine === this.seq) show(this.confirmed as T);
      throw e;
    } finally {
      this.pending -= 1;
    }
  }
}
