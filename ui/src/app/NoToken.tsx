/** What a page opened without this launch's token shows instead of the app. */
export function NoToken() {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
      <h1 className="text-[15px] font-semibold">Pagewick</h1>
      <p className="max-w-md text-[13px] text-muted">
        This page was opened without the address Pagewick printed when it started. Open that address
        (it ends in ?t=…) to use Pagewick in this tab.
      </p>
    </main>
  );
}
