// The statistics view is its own chunk, fetched the first time the view opens.
import { Suspense, lazy } from 'react';

const StatsView = lazy(() => import('./StatsView.jsx'));

export default function LazyStats() {
  return (
    <Suspense fallback={<div className="stats" aria-busy="true" />}>
      <StatsView />
    </Suspense>
  );
}
